#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet (non-interactive, idempotent;
# apt-get runs only when one is missing, one run at a time: scripts/apt-get.sh).
# Usage: scripts/apt-install.sh PACKAGE...
set -euo pipefail

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  here=$(dirname "$0")
  bash "$here/apt-get.sh" update -y -q
  bash "$here/apt-get.sh" install -y -q --no-install-recommends "${missing[@]}"
fi
