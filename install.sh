#!/bin/sh
# Installs the latest zentavo release for this machine (Linux x86-64 or AArch64; Windows
# x86-64 under Git Bash or MSYS2) into ~/.local/bin, or $ZENTAVO_INSTALL_DIR:
#
#   sh install.sh
#
# The executable comes from the release host over HTTPS only and is installed only once it
# matches its published SHA-256 checksum and, when ZENTAVO_RELEASE_PUBKEY is given (base64
# of the release Ed25519 public key), its signature. An existing zentavo is replaced in one
# step; a failed or interrupted install leaves it, and no partial file, behind.
#
# Environment: ZENTAVO_RELEASE_HOST (host[:port], default get.zentavo.dev),
# ZENTAVO_RELEASE_PUBKEY, ZENTAVO_INSTALL_DIR.
# Needs curl or wget, sha256sum or shasum, and openssl to check a signature.
set -eu

default_host=get.zentavo.dev
max_asset_bytes=268435456
max_small_bytes=65536

die() {
  printf 'install.sh: %s\n' "$*" >&2
  exit 1
}

host=${ZENTAVO_RELEASE_HOST:-$default_host}
case "$host" in
  [Hh][Tt][Tt][Pp][Ss]://*) host=${host#*://} ;;
  *://*) die "ZENTAVO_RELEASE_HOST must be host[:port] or https://host[:port]: releases come over HTTPS only" ;;
esac
host=${host%/}
case "$host" in
  "" | *[!A-Za-z0-9.:\[\]-]*)
    die "ZENTAVO_RELEASE_HOST must be host[:port] or https://host[:port], not \"$host\"" ;;
esac
pubkey=${ZENTAVO_RELEASE_PUBKEY:-}

case "$(uname -s)" in
  Linux) os=linux suffix="" ;;
  MINGW* | MSYS* | CYGWIN*) os=windows suffix=.exe ;;
  *) die "no release for $(uname -s): releases are for Linux and Windows" ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) die "no release for the $(uname -m) processor: releases are for x86-64 and AArch64" ;;
esac
[ "$os/$arch" != windows/arm64 ] || die "no release for Windows on AArch64"

# first_command NAME...: the first of the named commands that this system has.
first_command() {
  for c in "$@"; do
    if command -v "$c" >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 1
}
downloader=$(first_command curl wget) ||
  die "needs curl or wget to download; install one of them and run it again"
hasher=$(first_command sha256sum shasum) ||
  die "needs sha256sum or shasum to check the download; install one of them and run it again"
if [ -n "$pubkey" ] && ! command -v openssl >/dev/null 2>&1; then
  die "needs openssl to check the signature (ZENTAVO_RELEASE_PUBKEY is set); install it and run it again"
fi

if [ -n "${ZENTAVO_INSTALL_DIR:-}" ]; then
  install_dir=$ZENTAVO_INSTALL_DIR
elif [ -n "${HOME:-}" ]; then
  install_dir=$HOME/.local/bin
else
  die "neither HOME nor ZENTAVO_INSTALL_DIR is set: nowhere to install"
fi
target=$install_dir/zentavo$suffix

work=$(mktemp -d)
new_file=""
cleanup() {
  rm -rf "$work"
  [ -z "$new_file" ] || rm -f "$new_file"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# fetch URL FILE MAX_BYTES: the body of a 200 answer, over HTTPS at every hop.
fetch() {
  case "$downloader" in
    curl)
      status=0
      curl --proto =https --proto-redir =https --tlsv1.2 --fail --silent --show-error \
        --location --max-redirs 9 --max-filesize "$3" --output "$2" "$1" 2>"$work/log" || status=$?
      if [ "$status" -eq 1 ]; then
        die "refused a redirect of $1 to an address that is not HTTPS"
      elif [ "$status" -ne 0 ]; then
        die "could not download $1: $(cat "$work/log")"
      fi
      ;;
    wget)
      # wget follows a redirect to http:// whatever its options say; its log shows each
      # hop, so such a download is thrown away before anything uses it.
      LC_ALL=C wget --https-only --max-redirect=9 --output-file="$work/log" \
        --output-document="$2" "$1" || die "could not download $1: $(grep . "$work/log" | tail -n 1)"
      if grep -Eiq '^Location: +http://' "$work/log"; then
        rm -f "$2"
        die "refused a redirect of $1 to an address that is not HTTPS"
      fi
      ;;
  esac
  [ "$(wc -c <"$2")" -le "$3" ] || die "$1 is larger than $3 bytes"
}

sha256_of() {
  case "$hasher" in
    sha256sum) set -- "$(sha256sum "$1")" ;;
    shasum) set -- "$(shasum -a 256 "$1")" ;;
  esac
  printf '%s\n' "${1%% *}"
}

fetch "https://$host/latest" "$work/latest" 1024
# One line, white space around it dropped; anything else is not a version.
version=$(sed -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' "$work/latest" | grep -v '^$' || true)
if [ "$(printf '%s\n' "$version" | wc -l)" -ne 1 ] ||
  ! printf '%s\n' "$version" | grep -Eqx 'v?[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?'; then
  die "the release host did not answer with a plain version"
fi

asset=zentavo-$os-$arch$suffix
url=https://$host/dist/$version/$asset
fetch "$url" "$work/$asset" "$max_asset_bytes"
fetch "$url.sha256" "$work/$asset.sha256" "$max_small_bytes"
read -r want _ <"$work/$asset.sha256" || true
printf '%s\n' "$want" | grep -Eqx '[0-9a-f]{64}' ||
  die "malformed checksum file $url.sha256: the first word is not a lower-case hex SHA-256"
got=$(sha256_of "$work/$asset")
[ "$got" = "$want" ] || die "checksum mismatch: the release states $want, the download has $got"

if [ -n "$pubkey" ]; then
  fetch "$url.sig" "$work/$asset.sig" "$max_small_bytes"
  # An Ed25519 public key in DER: a fixed 12-byte header, then the 32 raw key bytes.
  printf '\060\052\060\005\006\003\053\145\160\003\041\000' >"$work/key.der"
  printf '%s\n' "$pubkey" | openssl base64 -d -A >>"$work/key.der" 2>/dev/null || true
  [ "$(wc -c <"$work/key.der")" -eq 44 ] ||
    die "ZENTAVO_RELEASE_PUBKEY is not the base64 of a 32-byte Ed25519 public key"
  if [ "$(wc -c <"$work/$asset.sig")" -eq 64 ]; then
    cp "$work/$asset.sig" "$work/sig.raw"
  else
    tr -d ' \t\r\n' <"$work/$asset.sig" | openssl base64 -d -A >"$work/sig.raw" 2>/dev/null || true
  fi
  [ "$(wc -c <"$work/sig.raw")" -eq 64 ] ||
    die "malformed signature file $url.sig: not a 64-byte Ed25519 signature or its base64"
  openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/key.der" -rawin \
    -in "$work/$asset" -sigfile "$work/sig.raw" >/dev/null 2>&1 ||
    die "bad signature: $url is not signed by the release key"
fi

[ ! -d "$target" ] || die "$target is a folder; move it away and run it again"
mkdir -p "$install_dir" || die "cannot create $install_dir"
new_file=$install_dir/.zentavo.new-$$
cp "$work/$asset" "$new_file" || die "cannot write into $install_dir"
chmod 0755 "$new_file"
# A rename in the same folder: whoever runs zentavo sees the old file or the new one, whole.
mv -f "$new_file" "$target" || die "cannot replace $target"
new_file=""

echo "Installed zentavo $version as $target"
case ":${PATH:-}:" in
  *":$install_dir:"*) ;;
  *)
    echo "$install_dir is not on your PATH. To run zentavo by name, add this line to your"
    echo "shell's start-up file (~/.profile, ~/.bashrc or ~/.zshrc) and open a new terminal:"
    echo "  export PATH=\"$install_dir:\$PATH\""
    ;;
esac
