#!/usr/bin/env bash
# The benchmark in one command: builds the client (Release, in build-bench/ or $BUILD_DIR) and
# the C tools, generates the data in a temporary folder (removed at the end), checks every
# tool's output, times every scenario x tool and prints the table.
#
#   bench/run.sh [--quick] [harness options: --runs N --peer-runs N --startup-runs N
#                 --scenarios startup,stream,submit,submit-2g,stdin]
#
# --quick uses a small data set and 2 runs, to try the harness out; its numbers mean little.
# The Windows program (scripts/build-windows.sh) gets start-up and stream rows under Wine, in a
# Wine prefix of the run's own; --no-windows leaves them out.
# The 2 GiB submission (scenario submit-2g) is generated only when that scenario runs.
# The functional simulator's table follows the client's (bench/simulator/run.py);
# --no-simulator leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."

files=500 total_mb=200 lines=100000 big_files=1000 big_mb=2048 extra=()
if [ "${1:-}" = "--quick" ]; then
  shift
  files=50 total_mb=10 lines=2000 big_files=100 big_mb=100 extra=(--runs 2 --peer-runs 1 --startup-runs 5)
fi
scenarios=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import harness; print(harness.DEFAULT_SCENARIOS)')
windows=1 simulator=1
args=()
for arg in "$@"; do
  case $arg in
    --no-windows) windows=0 ;;
    --no-simulator) simulator=0 ;;
    *) args+=("$arg") ;;
  esac
done
set -- "${args[@]}"
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --scenarios) scenarios=${args[i + 1]:-} ;;
    --scenarios=*) scenarios=${args[i]#--scenarios=} ;;
  esac
done
case ",$scenarios," in
  *,submit-2g,*) ;;
  *) big_mb=0 ;;
esac

bash scripts/install-deps.sh >&2
build_dir=${BUILD_DIR:-build-bench}
# --fresh: a cached setting (a library path found once) must not outlive a change of the build
cmake --fresh -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target zentavo >&2
[ "$simulator" = 0 ] || cmake --build "$build_dir" --target zsim_kit >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windows_args=()
if [ "$windows" = 1 ]; then
  BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows} bash scripts/build-windows.sh >&2
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # One server for the whole run, started first and kept running, so that no timed run
  # pays for starting one; killed with the prefix at the end.
  trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
  windows_args=(--zentavo-exe "$(cd "${WINDOWS_BUILD_DIR:-build-windows}" && pwd)/zentavo.exe")
fi
make -s -C bench/svc OUT="$work/bin" >&2
/usr/bin/python3 bench/gen_data.py "$work/data" --files "$files" --total-mb "$total_mb" --lines "$lines" \
  --big-files "$big_files" --big-mb "$big_mb" >&2
/usr/bin/python3 bench/harness.py --bin "$work/bin" --data "$work/data" --zentavo "$build_dir/zentavo" \
  --lines "$lines" "${windows_args[@]}" "${extra[@]}" "$@" && status=0 || status=$?
# The functional simulator's rows (bench/README.md, "The functional simulator"), a table of
# their own; --no-simulator leaves them out.
if [ "$simulator" = 1 ]; then
  echo
  /usr/bin/python3 bench/simulator/run.py --kit "$build_dir/simulator/kit" || status=1
fi
exit "$status"
