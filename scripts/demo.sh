#!/usr/bin/env bash
# demo.sh: builds zelko-call, starts the local chat server on 127.0.0.1 with a
# free port, registers a user with zelko-call for a few seconds, stops the
# server and prints zelko-call's exit status. Everything stays on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release

log=$(mktemp)
/usr/bin/python3 "$root/tests/server/zelko_server.py" --host 127.0.0.1 --port 0 --invite demo >"$log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$log" && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$log" | head -n1)
[[ -n $url ]] || { echo "the local server did not start:" >&2; cat "$log" >&2; exit 1; }
echo "local chat server at $url"

status=0
ZELKO_NO_IPV6=1 ZELKO_LOG=${ZELKO_LOG:-debug} "$root/build-release/src/app/zelko-call" \
  --server "$url" --invite demo --username "demo-$$" --password "demo-password" \
  --stun stun:127.0.0.1:3478 --seconds 3 || status=$?

kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
echo "zelko-call exit status: $status"
