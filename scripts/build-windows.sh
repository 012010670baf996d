#!/usr/bin/env bash
# Cross-builds the Windows program (x86-64) into build-windows/ (or $BUILD_DIR):
# build-windows/zentavo.exe and build-windows/zentavo_testhosts.exe, plus the unit tests.
# Installs the mingw-w64 toolchain and Wine (non-interactive, idempotent), builds static
# OpenSSL, nghttp2 and libcurl from Debian's source packages into a cache folder
# ($ZENTAVO_WIN_DEPS, default ~/.cache/zentavo-win-deps) that later builds reuse, then the
# project with cmake/mingw-w64-x86_64.cmake. Extra arguments go to the CMake configure step.
# With --deps-only it stops after the dependencies; with --packages-only, after installing the
# Debian packages (so that a caller can install everything first and build side by side later).
set -euo pipefail
cd "$(dirname "$0")/.."

deps_only=0 packages_only=0
case "${1:-}" in
  --deps-only) deps_only=1; shift ;;
  --packages-only) packages_only=1; shift ;;
esac

packages=(
  cmake ninja-build ccache make perl dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  libboost1.81-dev libboost-json1.81-dev libgtest-dev libgmock-dev
  wine wine64
)
bash scripts/apt-install.sh "${packages[@]}"
[ "$packages_only" = 1 ] && exit 0

cache=${ZENTAVO_WIN_DEPS:-${HOME:-/root}/.cache/zentavo-win-deps}
deps=$(nice bash scripts/windows/build-deps.sh "$cache")
openssl=$(sed -n 's/^OPENSSL=//p' <<<"$deps")
nghttp2=$(sed -n 's/^NGHTTP2=//p' <<<"$deps")
curl=$(sed -n 's/^CURL=//p' <<<"$deps")
[ "$deps_only" = 1 ] && exit 0

build_dir=${BUILD_DIR:-build-windows}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTAVO_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  "-DZENTAVO_WIN_DEPS_PREFIXES=$openssl;$nghttp2;$curl" "$@"
cmake --build "$build_dir" -j"${ZENTAVO_WIN_JOBS:-2}"
