#!/usr/bin/env bash
# Sets everything up, builds, and runs every test suite (unit, integration, fuzz smoke runs,
# the sanitizer builds' runs, the Windows program's tests under Wine, the Linux AArch64
# program's under qemu-user).
# Ends with a summary of the suites; the exit status is 0 only when all of them passed.
#
# Every package is installed first, one apt-get at a time. Then the five lanes run side by
# side: the native tests, the fuzz runs, the sanitizer runs, the Windows suite and the AArch64
# suite. Much of a suite's time is spent waiting (on Wine, on qemu, on peers that answer late),
# so one lane's build fills the time another waits; each lane's output goes to its own log,
# shown whole when the lane ends, with its wall time.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build_dir=${BUILD_DIR:-build}
logs=${TEST_LOGS:-build-test-logs}
rm -rf "$logs"
mkdir -p "$logs"

passed=()
failed=()
started=$SECONDS

# The last line keeps the plain "N passed, N failed" form that CI readers look for; the
# failing suites are named on the line before it.
summary() {
  if [ ${#failed[@]} -gt 0 ]; then
    local line="failed suites: ${failed[0]}" name
    for name in "${failed[@]:1}"; do line+=", $name"; done
    echo "$line"
  fi
  echo "test.sh: $((SECONDS - started)) s in all"
  echo "suites: ${#passed[@]} passed, ${#failed[@]} failed"
  [ ${#failed[@]} -eq 0 ]
}

# Each CTest test (one per unit-test program, one per integration file) counts as a suite;
# CTest runs them two at a time. Writes one "passed NAME" or "failed NAME" line per suite.
ctest_suites() {
  local failed_log="$build_dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  ctest --test-dir "$build_dir" --output-on-failure -j2 >&2
  local status=$? name
  local -A failing=()
  if [ -f "$failed_log" ]; then
    while IFS=: read -r _ name; do failing[$name]=1; done <"$failed_log"
  fi
  local names
  names=$(ctest --test-dir "$build_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
  while read -r name; do
    [ -n "$name" ] || continue
    if [ -n "${failing[$name]:-}" ]; then echo "failed $name"; else echo "passed $name"; fi
  done <<<"$names"
  # A failure CTest could not pin on one test (no tests found, a crash of CTest itself).
  if [ "$status" -ne 0 ] && [ ${#failing[@]} -eq 0 ]; then echo "failed ctest"; fi
}

# lane NAME CMD...: runs CMD in the background, its output in $logs/NAME.log and its results
# ("passed X" / "failed X" lines, or just its exit status) in $logs/NAME.result.
lane_names=()
lane() {
  local name=$1
  shift
  lane_names+=("$name")
  (
    t=$SECONDS
    "$@" >"$logs/$name.result" 2>"$logs/$name.log"
    status=$?
    [ -s "$logs/$name.result" ] || echo "$([ $status = 0 ] && echo passed || echo failed) $name" >"$logs/$name.result"
    echo "$((SECONDS - t))" >"$logs/$name.time"
  ) </dev/null &
}

# A suite whose script prints to stdout: its output belongs in the log, not among results.
quiet() { "$@" >&2; }

native() {
  if ! quiet bash scripts/build.sh; then
    echo "failed build"
    return 1
  fi
  ctest_suites
}

# Installs, one apt-get at a time, before the lanes start: two lanes' package steps side by
# side would wait on each other's locks anyway, and dpkg's architecture list is not locked.
t=$SECONDS
# The local service's tests of its native path compile with a real nvcc.
if ! { bash scripts/install-deps.sh && bash scripts/install-cuda-toolkit.sh &&
       bash scripts/build-windows.sh --packages-only &&
       bash scripts/build-arm64.sh --packages-only; } >"$logs/install.log" 2>&1; then
  cat "$logs/install.log"
  failed+=(install)
  summary
  exit 1
fi
echo "test.sh: packages installed in $((SECONDS - t)) s"

# The longest lane first.
lane windows quiet bash scripts/test-windows.sh
lane arm64 quiet bash scripts/test-arm64.sh
lane native native
lane fuzz quiet bash scripts/fuzz.sh 15
lane sanitizers quiet bash scripts/test-sanitizers.sh
wait

for name in "${lane_names[@]}"; do
  echo "===== $name: $(cat "$logs/$name.time" 2>/dev/null || echo '?') s ====="
  cat "$logs/$name.log"
  while read -r verdict suite; do
    case $verdict in
      passed) passed+=("$suite") ;;
      failed) failed+=("$suite") ;;
    esac
  done <"$logs/$name.result"
done
summary
