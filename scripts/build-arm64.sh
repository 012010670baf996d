#!/usr/bin/env bash
# Cross-builds the Linux program for AArch64 into build-arm64/ (or $BUILD_DIR):
# build-arm64/zentavo and build-arm64/zentavo_testhosts, plus the unit tests.
# Installs Debian's aarch64-linux-gnu toolchain, qemu-user (which runs the tests) and the arm64
# libraries through multiarch (dpkg --add-architecture arm64), non-interactive and idempotent,
# then builds with cmake/aarch64-linux-gnu.cmake. Extra arguments go to the CMake configure step.
# With --packages-only it stops after installing the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
packages_only=0
if [ "${1:-}" = "--packages-only" ]; then
  packages_only=1
  shift
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  # The package lists must be read again to hold the arm64 packages.
  bash scripts/apt-get.sh update -y -q
fi

packages=(
  cmake ninja-build ccache openssl
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user
  libboost1.81-dev libboost-json1.81-dev libgtest-dev libgmock-dev
  libssl-dev:arm64 zlib1g-dev:arm64 libcurl4-openssl-dev:arm64 libboost-context1.81-dev:arm64
  # The unit-test programs load the C++ runtime (zentavo links it statically): the cross
  # toolchain's copy is not where the arm64 loader looks.
  libstdc++6:arm64
)
bash scripts/apt-install.sh "${packages[@]}"
[ "$packages_only" = 1 ] && exit 0

build_dir=${BUILD_DIR:-build-arm64}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTAVO_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" "$@"
cmake --build "$build_dir" -j"${ZENTAVO_ARM64_JOBS:-2}"
