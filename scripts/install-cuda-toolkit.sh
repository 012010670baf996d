#!/usr/bin/env bash
# Installs nvcc for the local service's native path (--kernels native) and the tests of that
# path. Non-interactive and idempotent; nothing happens when an nvcc is already there.
set -euo pipefail
here=$(dirname "$0")

# Use an nvcc that is there (PATH, /usr/local/cuda);
# otherwise install Debian's CUDA toolkit, which lives in "contrib" and "non-free": enable
# those for the mirrors this machine already takes "main" from.
if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ] &&
    ! dpkg-query -W -f='${Status}' nvidia-cuda-toolkit 2>/dev/null | grep -q 'install ok installed'; then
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
  bash "$here/apt-get.sh" install -y -q --no-install-recommends nvidia-cuda-toolkit
fi
