#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  g++ clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev
  libboost1.81-dev libboost-json1.81-dev libboost-context1.81-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-websockets bubblewrap
  time
  bash-completion zsh fish man-db groff dpkg-dev lintian
  curl wget perl shellcheck
)

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

# The local service compiles with nvcc. Use one that is there (PATH, /usr/local/cuda);
# otherwise install Debian's CUDA toolkit, which lives in "contrib" and "non-free": enable
# those for the mirrors this machine already takes "main" from.
if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ] &&
    ! dpkg-query -W -f='${Status}' nvidia-cuda-toolkit 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if ! apt-cache show nvidia-cuda-toolkit >/dev/null 2>&1; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      from=/etc/apt/sources.list.d/debian.sources to=/etc/apt/sources.list.d/zentavo-contrib-non-free.sources
    else
      from=/etc/apt/sources.list to=/etc/apt/sources.list.d/zentavo-contrib-non-free.list
    fi
    bash "$(dirname "$0")/contrib-sources.sh" "$from" | "${sudo_cmd[@]}" tee "$to" >/dev/null
    bash "$(dirname "$0")/apt-get.sh" update -y -q
  fi
  bash "$(dirname "$0")/apt-get.sh" install -y -q --no-install-recommends nvidia-cuda-toolkit
fi
