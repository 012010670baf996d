#!/usr/bin/env bash
# Cross-builds static OpenSSL, nghttp2 and libcurl for x86-64 Windows from Debian's source
# packages, each into its own prefix under the cache folder, keyed by the exact Debian version
# (and, for libcurl, by what it was built against). A prefix that holds a finished build is
# reused as it is, without the network.
#
# Usage: scripts/windows/build-deps.sh CACHE_DIR
# Prints three lines, NAME=PREFIX for OPENSSL, NGHTTP2 and CURL, on standard output; progress
# and the build logs go to standard error and CACHE_DIR/logs/.
set -euo pipefail

cache=${1:?usage: build-deps.sh CACHE_DIR}
mkdir -p "$cache/logs" "$cache/src"
cache=$(cd "$cache" && pwd)
# One build at a time per cache folder: two checkouts building at once would unpack and install
# into the same prefixes. The second waits, then finds the first one's builds done.
exec 9>"$cache/.lock"
flock 9
here=$(cd "$(dirname "$0")" && pwd)
toolchain="$here/../../cmake/mingw-w64-x86_64.cmake"
host=x86_64-w64-mingw32
jobs=${ZENTAVO_WIN_JOBS:-2}

# Pinned versions, newest first. When the mirror no longer serves one (a security update can
# be listed while its .dsc is already gone), the next is tried, then any other version apt
# lists for the same upstream series.
openssl_pins=(3.0.22-1~deb12u2 3.0.20-1~deb12u2 3.0.17-1~deb12u2)
nghttp2_pins=(1.52.0-1+deb12u3 1.52.0-1+deb12u2 1.52.0-1+deb12u1)
curl_pins=(7.88.1-10+deb12u15 7.88.1-10+deb12u14 7.88.1-10+deb12u12)
# Bump when a recipe below changes, so an older build is not reused.
recipe=1

log() { echo "build-deps: $*" >&2; }

# candidates NAME SERIES PIN... : the pins, then every other listed version of SERIES.
candidates() {
  local name=$1 series=$2
  shift 2
  printf '%s\n' "$@"
  apt-cache showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | grep -F "$series" |
    sort -u -r -V | grep -vxF -f <(printf '%s\n' "$@") || true
}

# fetch NAME VERSION DEST: unpacks the source package with Debian's patches applied.
sources_ready=0
fetch() {
  local name=$1 version=$2 dest=$3 work
  if [ "$sources_ready" = 0 ]; then
    bash "$here/apt-sources.sh"
    sources_ready=1
  fi
  work=$(mktemp -d "$cache/src/fetch.XXXXXX")
  if ! (cd "$work" && apt-get source --download-only -q "$name=$version") >"$cache/logs/fetch-$name.log" 2>&1; then
    rm -rf "$work"
    return 1
  fi
  rm -rf "$dest"
  (cd "$work" && dpkg-source --no-check -x ./*.dsc src) >>"$cache/logs/fetch-$name.log" 2>&1
  mv "$work/src" "$dest"
  rm -rf "$work"
}

# prepare NAME SERIES KEY_SUFFIX PINS... : sets $prefix to a finished build (stamp present) or
# to a fresh one with its source unpacked in $source; sets $built=1 when a build is needed.
prepare() {
  local name=$1 series=$2 suffix=$3 v
  shift 3
  local versions
  mapfile -t versions < <(candidates "$name" "$series" "$@")
  for v in "${versions[@]}"; do
    prefix="$cache/$name-$v-r$recipe$suffix"
    if [ -f "$prefix/.done" ]; then
      built=0
      return 0
    fi
  done
  for v in "${versions[@]}"; do
    prefix="$cache/$name-$v-r$recipe$suffix"
    source="$cache/src/$name-$v"
    if fetch "$name" "$v" "$source"; then
      log "$name $v: building"
      rm -rf "$prefix"
      built=1
      return 0
    fi
    log "$name $v: not available from the mirror, trying the next version"
  done
  log "$name: no version of $series could be fetched"
  return 1
}

build_openssl() {
  (
    set -e
    cd "$source"
    # An OPENSSLDIR that Windows cannot create (NUL is a reserved name; the leading slash keeps
    # Configure from putting it under the prefix): otherwise the default certificate paths would
    # resolve somewhere real (under Wine: the host's bundle through drive Z:), hiding a missing
    # trust setup. Roots come from the Windows store and SSL_CERT_FILE / SSL_CERT_DIR.
    ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      --openssldir=/NUL/zentavo-openssl \
      no-shared no-tests no-module no-legacy no-engine no-dso
    make -j"$jobs" build_libs
    make install_dev
  ) >"$cache/logs/openssl.log" 2>&1
}

build_nghttp2() {
  cmake -S "$source" -B "$source/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    "-DZENTAVO_WIN_DEPS_PREFIXES=$deps_prefixes" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF \
    -DHAVE_CLOCK_GETTIME=0 >"$cache/logs/nghttp2.log" 2>&1
  cmake --build "$source/build" -j"$jobs" --target install >>"$cache/logs/nghttp2.log" 2>&1
}

build_curl() {
  local zlib=/usr/$host/lib/libz.a
  cmake -S "$source" -B "$source/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    "-DZENTAVO_WIN_DEPS_PREFIXES=$deps_prefixes" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$openssl" \
    -DOPENSSL_USE_STATIC_LIBS=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" \
    -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY="$zlib" \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP3=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB >"$cache/logs/curl.log" 2>&1
  cmake --build "$source/build" -j"$jobs" --target install >>"$cache/logs/curl.log" 2>&1
}

finish() {
  local name=$1
  touch "$prefix/.done"
  rm -rf "$source"
  log "$name: done in $prefix"
}

deps_prefixes=""
prepare openssl 3.0. "" "${openssl_pins[@]}"
if [ "$built" = 1 ]; then
  build_openssl || { log "openssl failed; see $cache/logs/openssl.log"; exit 1; }
  finish openssl
fi
openssl=$prefix
deps_prefixes=$openssl

prepare nghttp2 1.52. "" "${nghttp2_pins[@]}"
if [ "$built" = 1 ]; then
  build_nghttp2 || { log "nghttp2 failed; see $cache/logs/nghttp2.log"; exit 1; }
  finish nghttp2
fi
nghttp2=$prefix
deps_prefixes="$openssl;$nghttp2"

prepare curl 7.88. "+$(basename "$openssl")+$(basename "$nghttp2")" "${curl_pins[@]}"
if [ "$built" = 1 ]; then
  build_curl || { log "curl failed; see $cache/logs/curl.log"; exit 1; }
  finish curl
fi
curl=$prefix

echo "OPENSSL=$openssl"
echo "NGHTTP2=$nghttp2"
echo "CURL=$curl"
