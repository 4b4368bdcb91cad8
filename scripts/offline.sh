#!/usr/bin/env bash
# Runs a command in a network namespace of its own in which only loopback is
# up, so that nothing it starts can reach another address: a connection to
# one fails at once ("Network is unreachable") instead of leaving the machine.
#   scripts/offline.sh command [args...]
# As root this is a plain network namespace; otherwise a user namespace with
# one, where the kernel allows it. Where neither can be made, the command runs
# as it is and a note says so.
set -euo pipefail
inner='ip link set lo up && exec "$@"'
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c "$inner" sh "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- sh -c "$inner" sh "$@"
fi
echo "note: no private network namespace can be made here (not root, and user" \
  "namespaces are not allowed), so this runs on the machine's own network" >&2
exec "$@"
