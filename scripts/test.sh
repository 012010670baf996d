#!/usr/bin/env bash
# Sets everything up, builds, and runs every test (unit, integration, fuzz smoke runs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2
bash scripts/fuzz.sh 15
