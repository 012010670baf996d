#!/usr/bin/env bash
# Installs what the project needs, then configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir"
echo "Built $(pwd)/$build_dir/zentavo"
echo "Run it: $build_dir/zentavo --help    (install it: cmake --install $build_dir; package it: cd $build_dir && cpack -G DEB)"
