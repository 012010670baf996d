#!/usr/bin/env bash
# Installs what the project needs, then configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
# Warnings stop the build (-DZENTAVO_WERROR=OFF after it to go on past them).
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTAVO_WERROR=ON "$@"
cmake --build "$build_dir"
exe=$(cd "$build_dir" && pwd)/zentavo
echo "Built $exe"
echo "Run it: $exe --help    (install: cmake --install $build_dir; Debian package: cd $build_dir && cpack -G DEB)"
