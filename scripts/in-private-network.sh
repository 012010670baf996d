#!/bin/sh
# Runs the command with a network of its own: a fresh loopback interface and nothing else
# (bubblewrap's --unshare-net; unprivileged through a user namespace, as root without one).
# Every integration suite runs this way, so the fixed ports of the zentavo_testhosts builds
# (127.0.0.1:29611 and :29612) are never held by another test run on the same machine.
# Without a namespace it fails rather than run in the machine's network: two test runs there
# would take each other's ports and fail now and then, far from the cause.
# Usage: scripts/in-private-network.sh COMMAND [ARG...]
if ! bwrap --dev-bind / / --unshare-net -- true; then
  echo "in-private-network.sh: bubblewrap cannot make a network namespace here (see above)" >&2
  exit 1
fi
exec bwrap --dev-bind / / --unshare-net --die-with-parent -- "$@"
