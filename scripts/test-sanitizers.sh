#!/usr/bin/env bash
# Builds the client with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and with
# ThreadSanitizer (build-tsan/), then runs under each the unit tests and the integration files
# that drive the WebSocket connection and its streams. A report from either sanitizer fails the
# run: UBSan stops the program (-fno-sanitize-recover), ASan and TSan end it with a non-zero
# status, and every test asserts the status and the standard error of what it runs.
# Usage: scripts/test-sanitizers.sh [asan|tsan]...   (both when none is named)
# Build folders: $ASAN_BUILD_DIR, $TSAN_BUILD_DIR. Prints each lane's wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

lanes=("$@")
[ ${#lanes[@]} -gt 0 ] || lanes=(asan tsan)
jobs=${ZENTAVO_SANITIZE_JOBS:-2}

# The connection's files: the exchange, the handshake and TLS, a hostile peer, the streams and
# the stdin forwarder, the network's conditions (time limits, half-open peers).
integration=(test_websocket test_websocket_tls test_hostile_websocket test_exchange test_streams
             test_run_command test_network_conditions)
targets=(zentavo zentavo_testhosts support_tests protocol_tests net_tests commands_tests)
pattern="^unit[.]|^integration[.]($(IFS='|'; echo "${integration[*]}"))\$"

status=0
for lane in "${lanes[@]}"; do
  case $lane in
    asan) build=${ASAN_BUILD_DIR:-build-asan} sanitize=address,undefined cc=gcc cxx=g++ ;;
    # clang's: GCC's TSan cannot follow the fences inside Asio (its -Wtsan stops -Werror).
    tsan) build=${TSAN_BUILD_DIR:-build-tsan} sanitize=thread cc=clang-14 cxx=clang++-14 ;;
    *) echo "test-sanitizers.sh: unknown lane '$lane' (asan or tsan)" >&2; exit 2 ;;
  esac
  t=$SECONDS
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all" \
    -DZENTAVO_WERROR=ON "-DZENTAVO_SANITIZE=$sanitize" >/dev/null
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"
  # Reports name the source line; a leak, a race or a bad access ends the program with a failure.
  if ZENTAVO_SANITIZER=$sanitize ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1 \
     UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1 \
     ctest --test-dir "$build" -R "$pattern" --output-on-failure -j2; then
    echo "test-sanitizers.sh: $lane passed in $((SECONDS - t)) s"
  else
    echo "test-sanitizers.sh: $lane FAILED in $((SECONDS - t)) s"
    status=1
  fi
done
exit "$status"
