#!/usr/bin/env bash
# demo.sh [SECONDS]: a real call on this machine. Builds zelko-call, then runs
# two of them, each in its own network namespace with a test address, through
# the local chat server, with coturn for STUN and a private PulseAudio with
# null devices; the call lasts SECONDS (default 10). Prints both summaries and
# verdicts and exits 0 when both pass. Every process is stopped and every
# namespace deleted at the end, also on Ctrl-C or a failure.
# Runs as root (it makes network namespaces); nothing leaves this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ((EUID != 0)); then
  echo "demo.sh makes network namespaces: run it as root" >&2
  exit 1
fi
bash "$root/scripts/setup.sh"
# Only the program: the demo needs none of the tests.
jobs=$(nproc)
mem_cap=$(awk '/MemAvailable/ {n = int($2 / 2097152); print (n < 1 ? 1 : n)}' /proc/meminfo)
((jobs > mem_cap)) && jobs=$mem_cap
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-release" -j "$jobs" --target zelko-call
export ZELKO_NO_IPV6=1
exec /usr/bin/python3 "$root/tests/e2e/demo.py" --zelko-call "$root/build-release/src/app/zelko-call" \
  --seconds "${1:-10}"
