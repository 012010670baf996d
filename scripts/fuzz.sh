#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan) in build-fuzz and runs each one for
# a bounded time; first runs the protocol unit tests in the same sanitizer build.
# Usage: scripts/fuzz.sh [seconds-per-target, default 20]
# Exits non-zero when a target finds a crash; the input is kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(response response_paths settings uuid roundtrip options frames release)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DZENTAVO_FUZZ=ON -DZENTAVO_BUILD_TESTS=ON -DZENTAVO_WERROR=ON \
  -DZENTAVO_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
cmake --build "$build" -j2 --target fuzz_targets protocol_tests writer_scalar_tests
"$build/tests/protocol_tests" --gtest_brief=1
"$build/tests/fuzz/writer_scalar_tests" --gtest_brief=1

status=0
mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  # Work on a copy of the seeds: libFuzzer adds what it finds to its first corpus folder.
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds="tests/fuzz/corpus/$t"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  log="$build/fuzz_$t.log"
  extra=()
  [ -f "tests/fuzz/$t.dict" ] && extra+=(-dict="tests/fuzz/$t.dict")
  # Its rules turn on exact values (surrogate bounds in escapes): comparisons guide the search.
  [ "$t" = response_paths ] && extra+=(-use_value_profile=1)
  echo "fuzz_$t: ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -artifact_prefix="$build/findings/$t-" -print_final_stats=1 \
      "${extra[@]}" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$t FAILED; see $log" >&2
    tail -n 40 "$log" >&2
    status=1
  else
    grep -E "^stat::number_of_executed_units" "$log" || true
  fi
done
exit "$status"
