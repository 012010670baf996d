#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  g++ clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev
  libboost1.81-dev libboost-json1.81-dev libboost-context1.81-dev
  # Thrust's headers, for CUDA programs that use it in the functional simulator (its cases).
  libthrust-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-websockets bubblewrap python3-seccomp
  time
  bash-completion zsh fish man-db groff dpkg-dev lintian
  curl wget perl shellcheck
)

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

# nvcc is not needed here: the local service runs kernels in the functional simulator.
# scripts/install-cuda-toolkit.sh installs it for the native path (scripts/test.sh runs it).
