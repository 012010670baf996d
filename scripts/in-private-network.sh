#!/bin/sh
# Runs the command with a network of its own: a fresh loopback interface and nothing else
# (bubblewrap's --unshare-net; unprivileged through a user namespace, as root without one).
# The integration tests run this way, so the fixed ports of the zentavo_testhosts builds
# (127.0.0.1:29611 and :29612) are never held by another test run on the same machine.
# Usage: scripts/in-private-network.sh COMMAND [ARG...]
if bwrap --dev-bind / / --unshare-net -- true 2>/dev/null; then
  exec bwrap --dev-bind / / --unshare-net --die-with-parent -- "$@"
fi
echo "in-private-network.sh: bubblewrap cannot make a network namespace here; the tests share the machine's loopback" >&2
exec "$@"
