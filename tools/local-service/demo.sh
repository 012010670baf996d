#!/usr/bin/env bash
# Starts the local service on a free port, runs the example through zentavo with one line of
# input, asks for the GPU list and the CUDA version, and stops the service.
# Usage: tools/local-service/demo.sh [service options...]   (ZENTAVO_BIN: the client to use)
set -euo pipefail
cd "$(dirname "$0")/../.."
zentavo=${ZENTAVO_BIN:-build/zentavo}

coproc SERVICE { exec /usr/bin/python3 tools/local-service/local_service.py --port 0 --quiet "$@"; }
service_pid=$SERVICE_PID
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT
read -r -t 30 _ _ address <&"${SERVICE[0]}"   # "listening on 127.0.0.1:PORT"
export ZENTAVO_SERVICE_URL=$address
echo "local service at $address"

echo "\$ echo 'hello from stdin' | zentavo run examples/hello.cu"
echo 'hello from stdin' | "$zentavo" run examples/hello.cu
echo "\$ zentavo list-gpus"
"$zentavo" list-gpus
echo "\$ zentavo cuda-version --mode functional"
"$zentavo" cuda-version --mode functional
