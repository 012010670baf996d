#!/usr/bin/env bash
# Enables deb-src entries for the mirrors the machine's own apt sources already name, so that
# `apt-get source` can fetch Debian's source packages. Idempotent; writes one file under
# /etc/apt/sources.list.d/ and refreshes the package lists only when it wrote it.
set -euo pipefail

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

list_dir=/etc/apt/sources.list.d
target_deb822="$list_dir/zentavo-deb-src.sources"
target_legacy="$list_dir/zentavo-deb-src.list"

has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list "$list_dir"/*.list ||
    grep -Eqs '^[[:space:]]*Types:.*deb-src' "$list_dir"/*.sources
}

if has_deb_src; then
  exit 0
fi

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
deb822_files=()
for f in "$list_dir"/*.sources; do
  [ -f "$f" ] && deb822_files+=("$f")
done

if [ ${#deb822_files[@]} -gt 0 ]; then
  # deb822: repeat every stanza that lists binary packages with the type changed.
  awk '
    BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
      sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src")
      sub(/^\n/, "")
      sub(/(^|\n)Enabled:[^\n]*/, "")
      print
    }' "${deb822_files[@]}" >"$tmp"
  target=$target_deb822
else
  sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list "$list_dir"/*.list 2>/dev/null |
    sort -u >"$tmp"
  target=$target_legacy
fi

if [ ! -s "$tmp" ]; then
  echo "no apt source found to derive deb-src entries from" >&2
  exit 1
fi
"${sudo_cmd[@]}" install -m 0644 "$tmp" "$target"
bash "$(dirname "$0")/../apt-get.sh" update -y -q >/dev/null
