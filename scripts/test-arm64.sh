#!/usr/bin/env bash
# Builds the AArch64 program (scripts/build-arm64.sh) and runs its tests under qemu-user: the
# unit tests, then the integration suites against the arm64 program. Extra arguments go to
# pytest (e.g. -k).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-arm64.sh

build=$(cd "${BUILD_DIR:-build-arm64}" && pwd)
qemu=/usr/bin/qemu-aarch64

# The integration suites run the program through a wrapper that looks like a native program
# to them (this machine runs no arm64 program by itself). The test builds are named as they
# are: the upgrade tests install copies of them, which the suites start through qemu
# (ZENTAVO_EMULATOR); a copied wrapper would upgrade the build itself.
cat >"$build/zentavo-qemu" <<WRAPPER
#!/bin/sh
exec '$qemu' '$build/zentavo' "\$@"
WRAPPER
chmod +x "$build/zentavo-qemu"

status=0
ctest --test-dir "$build" --output-on-failure -j2 -R '^(unit[.]|simulator_)' || status=1

integration() {
  ZENTAVO_PLATFORM=linux-arm64 ZENTAVO_EMULATOR="$qemu" ZENTAVO_BIN="$build/zentavo-qemu" \
    ZENTAVO_TESTHOSTS_BIN="$build/zentavo_testhosts" ZENTAVO_BUILD_DIR="$build" \
    scripts/in-private-network.sh /usr/bin/python3 -m pytest -q -l -o cache_dir="$build/pytest-cache" \
    tests/integration "$@"
}
# Under emulation on a busy machine an HTTPS upgrade row now and then sees the TLS handshake
# with the tests' release host cut ("SSL_ERROR_SYSCALL"; seen in about one full run in three,
# never alone or under synthetic load); as under Wine, a row that fails twice is a real failure.
if ! integration --cache-clear "$@"; then
  echo "test-arm64.sh: running the failed rows once more"
  integration --last-failed --last-failed-no-failures none "$@" || status=1
fi
exit "$status"
