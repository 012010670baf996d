#!/usr/bin/env bash
# Sets everything up, builds, and runs every test suite (unit, integration, fuzz smoke runs,
# the Windows program's tests under Wine, the Linux AArch64 program's under qemu-user).
# Ends with a summary of the suites; the exit status is 0 only when all of them passed.
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

passed=()
failed=()

# run_suite NAME CMD...: runs CMD and records NAME as passed or failed by its exit status.
run_suite() {
  local name=$1
  shift
  if "$@"; then passed+=("$name"); else failed+=("$name"); fi
}

# Each CTest test (one per unit-test program, one per integration file) counts as a suite;
# CTest runs them two at a time.
run_ctest_suites() {
  local failed_log="$build_dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  ctest --test-dir "$build_dir" --output-on-failure -j2
  local status=$? name
  local -A failing=()
  if [ -f "$failed_log" ]; then
    while IFS=: read -r _ name; do failing[$name]=1; done <"$failed_log"
  fi
  local names
  names=$(ctest --test-dir "$build_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
  while read -r name; do
    [ -n "$name" ] || continue
    if [ -n "${failing[$name]:-}" ]; then failed+=("$name"); else passed+=("$name"); fi
  done <<<"$names"
  # A failure CTest could not pin on one test (no tests found, a crash of CTest itself).
  if [ "$status" -ne 0 ] && [ ${#failing[@]} -eq 0 ]; then failed+=(ctest); fi
}

# The last line keeps the plain "N passed, N failed" form that CI readers look for; the
# failing suites are named on the line before it.
summary() {
  if [ ${#failed[@]} -gt 0 ]; then
    local line="failed suites: ${failed[0]}" name
    for name in "${failed[@]:1}"; do line+=", $name"; done
    echo "$line"
  fi
  echo "suites: ${#passed[@]} passed, ${#failed[@]} failed"
  [ ${#failed[@]} -eq 0 ]
}

# The local service's tests of its native path compile with a real nvcc.
if ! bash scripts/build.sh || ! bash scripts/install-cuda-toolkit.sh; then
  failed+=(build)
  summary
  exit 1
fi
# A further suite is one more run_suite line here.
run_ctest_suites
run_suite fuzz bash scripts/fuzz.sh 15
run_suite windows bash scripts/test-windows.sh
run_suite arm64 bash scripts/test-arm64.sh
summary
