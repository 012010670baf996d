#!/usr/bin/env bash
# Builds the release executables of this version and writes them into a release folder laid
# out as the release host serves it: serving that folder over HTTPS is the whole release host.
#
#   install.sh                          the installer, for `curl -fsSL https://<host>/install.sh | sh`
#   latest                              the version, e.g. "1.2.0" and a line feed
#   dist/<version>/<asset>              zentavo-linux-amd64, zentavo-linux-arm64,
#                                       zentavo-windows-amd64.exe
#   dist/<version>/<asset>.sha256       "<lower-case hex SHA-256>  <asset>"
#   dist/<version>/<asset>.sig          raw 64-byte Ed25519 signature (with --key only)
#   zentavo.json                        Scoop manifest of the Windows asset (when there is one)
#
# Usage: scripts/release.sh [--key PRIVATE.pem] [--out DIR] [--build-dir DIR]
#                           [--windows | --windows-exe FILE] [--arm64 | --arm64-exe FILE]
#                           [--no-build] [--host HOST]
#
#   --key          Ed25519 private key (PEM) that signs the assets. Keep it outside the
#                  repository. Its public half is built into the executables, so that they
#                  check the signatures of the releases after this one.
#   --out          the release folder (default: build-release/site). A version already in it
#                  is never overwritten; `latest` is written last.
#   --build-dir    where the Linux executable is built (default: build-release).
#   --windows      also cross-build the Windows program for this release (scripts/build-windows.sh,
#                  into <build-dir>-windows, with the key's public half like the Linux one).
#   --windows-exe  the Windows executable, taken when it exists (default:
#                  build-windows/zentavo.exe).
#   --arm64        also cross-build the Linux AArch64 program (scripts/build-arm64.sh, into
#                  <build-dir>-arm64, with the key's public half like the others).
#   --arm64-exe    the Linux AArch64 executable, taken when it exists (default:
#                  build-arm64/zentavo).
#   --no-build     use the executables already built in those places.
#   --host         the release host that will serve the folder, for the addresses in the Scoop
#                  manifest (default: the build folder's ZENTAVO_RELEASE_HOST, else
#                  get.zentavo.dev).
set -euo pipefail
# Paths given on the command line are the caller's; the defaults are the checkout's.
caller=$PWD
given() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$caller/$1" ;; esac; }
cd "$(dirname "$0")/.."

key=""
out="build-release/site"
build_dir="build-release"
windows_exe="build-windows/zentavo.exe"
arm64_exe="build-arm64/zentavo"
host=""
build=1
windows=0
arm64=0

die() {
  echo "release.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$(given "${2:?--key needs a file}"); shift 2 ;;
    --out) out=$(given "${2:?--out needs a folder}"); shift 2 ;;
    --build-dir) build_dir=$(given "${2:?--build-dir needs a folder}"); shift 2 ;;
    --windows) windows=1; shift ;;
    --windows-exe) windows_exe=$(given "${2:?--windows-exe needs a file}"); shift 2 ;;
    --arm64) arm64=1; shift ;;
    --arm64-exe) arm64_exe=$(given "${2:?--arm64-exe needs a file}"); shift 2 ;;
    --no-build) build=0; shift ;;
    --host) host=${2:?--host needs a host}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

# Base64 of the key's 32 raw public bytes, the form ZENTAVO_RELEASE_PUBKEY takes.
pubkey=""
if [ -n "$key" ]; then
  [ -r "$key" ] || die "cannot read the key $key"
  der_hex=$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \n') ||
    die "$key is not a private key openssl can read"
  # An Ed25519 public key in DER: a fixed 12-byte header, then the 32 key bytes.
  case "$der_hex" in
    302a300506032b6570032100*) ;;
    *) die "$key is not an Ed25519 private key (make one with: openssl genpkey -algorithm ed25519)" ;;
  esac
  pubkey=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | openssl base64 -A)
fi

if [ "$build" = 1 ]; then
  bash scripts/install-deps.sh
  configure=(-DCMAKE_BUILD_TYPE=Release -DZENTAVO_BUILD_TESTS=OFF)
  [ -z "$pubkey" ] || configure+=("-DZENTAVO_RELEASE_PUBKEY=$pubkey")
  cmake -S . -B "$build_dir" -G Ninja "${configure[@]}"
  cmake --build "$build_dir" --target zentavo
fi
# cross_build SCRIPT FOLDER: builds a cross-built program of this release into FOLDER, with
# the key's public half like the native one.
cross_build() {
  local configure=(-DZENTAVO_BUILD_TESTS=OFF)
  [ -z "$pubkey" ] || configure+=("-DZENTAVO_RELEASE_PUBKEY=$pubkey")
  BUILD_DIR="$2" bash "$1" "${configure[@]}"
}
if [ "$windows" = 1 ]; then
  windows_exe="$build_dir-windows/zentavo.exe"
  [ "$build" = 0 ] || cross_build scripts/build-windows.sh "$build_dir-windows"
  [ -f "$windows_exe" ] || die "no Windows executable at $windows_exe"
fi
if [ "$arm64" = 1 ]; then
  arm64_exe="$build_dir-arm64/zentavo"
  [ "$build" = 0 ] || cross_build scripts/build-arm64.sh "$build_dir-arm64"
  [ -f "$arm64_exe" ] || die "no AArch64 executable at $arm64_exe"
fi

linux_exe="$build_dir/zentavo"
[ -x "$linux_exe" ] || die "no executable at $linux_exe"
version=$("$linux_exe" --version)
[[ "$version" =~ ^v?[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
  die "$linux_exe states an unusable version: $(printf '%q' "$version")"

case "$(uname -m)" in
  x86_64|amd64) arch=amd64 ;;
  aarch64|arm64) arch=arm64 ;;
  *) die "no release asset name for this machine ($(uname -m))" ;;
esac
assets=("$linux_exe" "zentavo-linux-$arch")
# On an AArch64 machine the executable built here is already the arm64 asset.
if [ "$arch" != arm64 ] && [ -f "$arm64_exe" ]; then
  assets+=("$arm64_exe" "zentavo-linux-arm64")
fi
if [ -f "$windows_exe" ]; then
  assets+=("$windows_exe" "zentavo-windows-amd64.exe")
fi

if [ -n "$pubkey" ]; then
  for ((i = 0; i < ${#assets[@]}; i += 2)); do
    grep -qF "$pubkey" "${assets[i]}" ||
      echo "release.sh: warning: ${assets[i]} was built without this key; it will not check the signatures of later releases" >&2
  done
fi

mkdir -p "$out/dist"
final="$out/dist/$version"
[ ! -e "$final" ] || die "$final already exists; a published version is never replaced"
stage=$(mktemp -d "$out/dist/.stage-XXXXXX")
trap 'rm -rf "$stage" "$out/.latest-$$" "$out/.install-$$" "$out/.zentavo-json-$$"' EXIT

for ((i = 0; i < ${#assets[@]}; i += 2)); do
  src=${assets[i]}
  name=${assets[i + 1]}
  cp "$src" "$stage/$name"
  chmod 0644 "$stage/$name"
  (cd "$stage" && sha256sum "$name" > "$name.sha256")
  if [ -n "$key" ]; then
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$stage/$name" -out "$stage/$name.sig"
    openssl pkeyutl -verify -rawin -inkey "$key" -in "$stage/$name" -sigfile "$stage/$name.sig" >/dev/null ||
      die "the signature of $name does not verify"
  fi
done
chmod 0755 "$stage"
mv "$stage" "$final"

# The Scoop manifest names the Windows asset of this version by address and hash.
manifest=""
if [ -f "$final/zentavo-windows-amd64.exe" ]; then
  if [ -z "$host" ]; then
    host=$(sed -n 's/^ZENTAVO_RELEASE_HOST:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
    host=${host:-get.zentavo.dev}
  fi
  [[ "$host" =~ ^[A-Za-z0-9.-]+(:[0-9]+)?$ ]] || die "not a host[:port]: $(printf '%q' "$host")"
  hash=$(cut -d' ' -f1 "$final/zentavo-windows-amd64.exe.sha256")
  manifest="$out/.zentavo-json-$$"
  cat >"$manifest" <<JSON
{
  "version": "$version",
  "description": "Run CUDA programs on simulated GPUs through the Zentavo service",
  "homepage": "https://$host/",
  "license": "MIT",
  "url": "https://$host/dist/$version/zentavo-windows-amd64.exe",
  "hash": "$hash",
  "bin": [["zentavo-windows-amd64.exe", "zentavo"]]
}
JSON
  chmod 0644 "$manifest"
fi

# Announced last, so that a host serving the folder never names a version it cannot serve.
cp install.sh "$out/.install-$$"
chmod 0644 "$out/.install-$$"
mv "$out/.install-$$" "$out/install.sh"
[ -z "$manifest" ] || mv "$manifest" "$out/zentavo.json"
printf '%s\n' "$version" > "$out/.latest-$$"
mv "$out/.latest-$$" "$out/latest"

echo "release $version in $out:"
(cd "$out" && find install.sh latest ${manifest:+zentavo.json} "dist/$version" -type f | sort | sed 's/^/  /')
if [ -n "$pubkey" ]; then
  echo "signed; public key (ZENTAVO_RELEASE_PUBKEY): $pubkey"
else
  echo "release.sh: warning: not signed; builds with a release key will refuse this release" >&2
fi
