#!/usr/bin/env bash
# Runs clang-tidy (Debian 12's, version 14) with the root .clang-tidy over the client's C++
# sources: src/, tests/unit/ and tests/fuzz/, as the Linux build compiles them (the Windows
# program's *_win32.cpp files are not in that build). Exits non-zero on any finding.
# Usage: scripts/clang-tidy.sh [REGEX]   (only the files whose path matches REGEX)
# The compilation database comes from a clang 14 configure in build-tidy/ (or $TIDY_BUILD_DIR);
# nothing is compiled. $ZENTAVO_TIDY_JOBS files at a time (default: 2).
#
# The simulator is left out: its headers keep the spellings of the CUDA API it stands in for
# (reserved __device__-style names, typedefs, "= 0" stream defaults), which the checks would
# judge instead of its code.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh clang-tidy clang-14 libclang-rt-14-dev cmake ninja-build

build=${TIDY_BUILD_DIR:-build-tidy}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZENTAVO_BUILD_TESTS=ON -DZENTAVO_FUZZ=ON >/dev/null

root=$PWD
files=${1:-.}
# The sed drops what run-clang-tidy prints for each file besides findings: its command line and
# counts of the warnings in other code that it left out.
run-clang-tidy -p "$build" -j "${ZENTAVO_TIDY_JOBS:-2}" -quiet \
  -header-filter="^$root/(src|tests)/" "^$root/(src|tests/unit|tests/fuzz)/.*($files)" 2>&1 |
  sed -E '/^clang-tidy-14 |^(\x1b\[[0-9;]*m)*[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers/d'
