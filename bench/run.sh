#!/usr/bin/env bash
# The benchmark in one command: builds the client (Release, in build-bench/ or $BUILD_DIR) and
# the C tools, generates the data in a temporary folder (removed at the end), checks every
# tool's output, times every scenario x tool and prints the table.
#
#   bench/run.sh [--quick] [harness options: --runs N --peer-runs N --startup-runs N
#                 --scenarios startup,stream,submit,stdin]
#
# --quick uses a small data set and 2 runs, to try the harness out; its numbers mean little.
set -euo pipefail
cd "$(dirname "$0")/.."

files=500 total_mb=200 lines=100000 extra=()
if [ "${1:-}" = "--quick" ]; then
  shift
  files=50 total_mb=10 lines=2000 extra=(--runs 2 --peer-runs 1 --startup-runs 5)
fi

bash scripts/install-deps.sh >&2
build_dir=${BUILD_DIR:-build-bench}
# --fresh: a cached setting (a library path found once) must not outlive a change of the build
cmake --fresh -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target zentavo >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make -s -C bench/svc OUT="$work/bin" >&2
/usr/bin/python3 bench/gen_data.py "$work/data" --files "$files" --total-mb "$total_mb" --lines "$lines" >&2
/usr/bin/python3 bench/harness.py --bin "$work/bin" --data "$work/data" --zentavo "$build_dir/zentavo" \
  --lines "$lines" "${extra[@]}" "$@"
