#!/usr/bin/env bash
# Installs nvcc for the local service's native path (--kernels native) and the tests of that
# path. Non-interactive and idempotent; nothing happens when an nvcc is already there.
set -euo pipefail
here=$(dirname "$0")

# Use an nvcc that is there (PATH, /usr/local/cuda) and not Debian's; otherwise install
# Debian's CUDA toolkit, which lives in "contrib" and "non-free": enable those for the mirrors
# this machine already takes "main" from.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# Debian's nvcc works only with a host compiler of the versions it supports (GCC 11 here);
# with clang-14 on the machine (which the fuzz runs use), the toolkit's own dependency is met
# by it and nvcc then refuses to start without -ccbin. nvidia-cuda-toolkit-gcc brings GCC 11
# and makes nvcc use it.
packages=(nvidia-cuda-toolkit nvidia-cuda-toolkit-gcc)
if installed nvidia-cuda-toolkit && installed nvidia-cuda-toolkit-gcc; then
  exit 0
fi
if installed nvidia-cuda-toolkit ||
    { ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; }; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # madison lists versions that can be installed; "show" also answers for a name that another
  # package merely refers to, which is what a machine without contrib and non-free has.
  if [ -z "$(apt-cache madison nvidia-cuda-toolkit 2>/dev/null)" ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      from=/etc/apt/sources.list.d/debian.sources to=/etc/apt/sources.list.d/zentavo-contrib-non-free.sources
    else
      from=/etc/apt/sources.list to=/etc/apt/sources.list.d/zentavo-contrib-non-free.list
    fi
    bash "$here/contrib-sources.sh" "$from" | "${sudo_cmd[@]}" tee "$to" >/dev/null
    bash "$here/apt-get.sh" update -y -q
  fi
  bash "$here/apt-get.sh" install -y -q --no-install-recommends "${packages[@]}"
fi
