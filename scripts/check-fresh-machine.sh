#!/usr/bin/env bash
# Proves that the README's two commands pass on a fresh Debian machine: makes a clean root
# with debootstrap (the suite and the mirror this machine already uses), puts a clean clone of
# this checkout's HEAD into it, and runs inside it, as root, first
#   bash scripts/build.sh && bash tools/local-service/demo.sh
# then
#   bash scripts/test.sh
# printing each command's wall time and the test command's verdict line. Everything either
# command needs must be installed by the project's own scripts: nothing from this machine but
# its kernel, its network and its package mirror is seen inside.
#
# The root is entered with bubblewrap as root with every capability and no new user namespace,
# so that user namespaces stay usable inside (the kernel refuses them to a chrooted process):
# the local service's sandbox and the tests' private networks need them.
#
# Usage (as root): scripts/check-fresh-machine.sh [--cores LIST] [--keep] [--base TARBALL]
#   --cores LIST    run inside on those CPUs only (taskset -c LIST), e.g. 0,1 for two cores
#   --keep          leave the root in place afterwards (its path is printed)
#   --base TARBALL  reuse a debootstrap tarball made by an earlier run (made there if missing),
#                   which saves fetching the base system again; it holds only Debian's base
# Not part of the test command: it downloads a whole system. Exits 0 when both commands passed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

cores="" keep=0 base=""
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --base) base=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--cores LIST] [--keep] [--base TARBALL]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-machine.sh: run it as root (debootstrap and the root's mounts need root)" >&2
  exit 2
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "check-fresh-machine.sh: note: uncommitted changes are not part of the check (HEAD is cloned)" >&2
fi

bash scripts/apt-install.sh debootstrap bubblewrap util-linux

. /etc/os-release
suite=$VERSION_CODENAME
# The mirror of this machine's own sources: the first URI that serves the suite's main part.
mirror=$(
  { [ -f /etc/apt/sources.list.d/debian.sources ] &&
      awk -v suite="$suite" '
        /^[[:space:]]*$/ { if (uri != "" && hit) { print uri; exit } uri = ""; hit = 0; next }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
        END { if (uri != "" && hit) print uri }' /etc/apt/sources.list.d/debian.sources
    [ -f /etc/apt/sources.list ] &&
      awk -v suite="$suite" '$1 == "deb" && $0 !~ /\[/ && $3 == suite { print $2 }' /etc/apt/sources.list
    true
  } 2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
  echo "check-fresh-machine.sh: no mirror for $suite found in this machine's apt sources" >&2
  exit 1
fi

root=$(mktemp -d /var/tmp/zentavo-fresh-root.XXXXXX)
# It becomes "/": every user must be able to walk it (mktemp makes it for root alone).
chmod 755 "$root"
# debootstrap may leave the root's /proc (and more) mounted here.
unmount_below() {
  local target
  { grep -F " $1/" /proc/mounts || true; } | cut -d' ' -f2 | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
}
cleanup() {
  unmount_below "$root"
  if [ "$keep" = 1 ]; then
    echo "check-fresh-machine.sh: the root is kept at $root"
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

started=$SECONDS
if [ -n "$base" ] && [ -f "$base" ]; then
  debootstrap --unpack-tarball="$base" "$suite" "$root" "$mirror" >/dev/null
else
  if [ -n "$base" ]; then
    mkdir -p "$(dirname "$base")"
    debootstrap --make-tarball="$base" "$suite" "$root/.tarball-work" "$mirror" >/dev/null
    rm -rf "$root/.tarball-work"
    debootstrap --unpack-tarball="$base" "$suite" "$root" "$mirror" >/dev/null
  else
    debootstrap "$suite" "$root" "$mirror" >/dev/null
  fi
fi
unmount_below "$root"
# The same package sources as this machine (updates and security included).
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  # Not what the project's own scripts added to this machine: the root must add it itself.
  case $f in */zentavo-*|*\**) continue ;; esac
  cp "$f" "$root/etc/apt/sources.list.d/"
done
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/sources.list"
echo "check-fresh-machine.sh: fresh $suite root from $mirror in $((SECONDS - started)) s"

git clone -q --no-local --no-hardlinks "$repo" "$root/work/zentavo"

cat >"$root/work/run-readme.sh" <<'INSIDE'
#!/bin/bash
# Runs the README's two commands, each timed; prints the verdict.
cd /work/zentavo
echo "inside: $(nproc) cores"
t=$SECONDS
bash scripts/build.sh && bash tools/local-service/demo.sh
first=$? first_time=$((SECONDS - t))
echo "check-fresh-machine: first command: exit $first after $first_time s"
t=$SECONDS
bash scripts/test.sh 2>&1 | tee /work/test.log
second=${PIPESTATUS[0]} second_time=$((SECONDS - t))
echo "check-fresh-machine: first command (build and demo): exit $first, $first_time s"
echo "check-fresh-machine: second command (all tests): exit $second, $second_time s"
echo "check-fresh-machine: verdict: $(grep -E '^suites: ' /work/test.log | tail -n 1)"
[ "$first" = 0 ] && [ "$second" = 0 ]
INSIDE

pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")
status=0
# This machine's own /proc, not a new one: bubblewrap covers parts of a /proc it mounts, and the
# kernel lets a user namespace inside (the local service's sandbox) mount a /proc of its own
# only where the one it can see is whole. So no process namespace either.
"${pin[@]}" bwrap --bind "$root" / --dev-bind /dev /dev --bind /proc /proc --bind /sys /sys \
  --perms 1777 --tmpfs /tmp --tmpfs /run --perms 1777 --dir /run/lock --ro-bind /etc/resolv.conf /etc/resolv.conf \
  --unshare-ipc --unshare-uts --hostname fresh --cap-add ALL --die-with-parent \
  --chdir /work/zentavo --clearenv \
  --setenv HOME /root --setenv USER root --setenv LANG C.UTF-8 --setenv CI true \
  --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  -- /bin/bash /work/run-readme.sh </dev/null || status=$?
echo "check-fresh-machine.sh: $( [ $status = 0 ] && echo passed || echo failed ) in $((SECONDS - started)) s"
exit "$status"
