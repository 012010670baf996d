#!/usr/bin/env bash
# Runs apt-get non-interactively, as root (through sudo when needed), one at a time: two test
# runs on one machine may both install or refresh the lists, and apt-get update does not wait
# for another's lock. It also waits for the lock of any other dpkg user.
# Usage: scripts/apt-get.sh ARG...   (the arguments of apt-get)
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
exec "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive flock /var/lock/zentavo-apt.lock \
  apt-get -o DPkg::Lock::Timeout=300 "$@"
