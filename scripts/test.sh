#!/usr/bin/env bash
# test.sh [release|sanitize|check]: builds that kind (scripts/build.sh) and runs its tests;
# release runs every test, the checking kinds the unit tests three times in one process.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
timed() {
  local TIMEFORMAT="== test.sh $kind: $1: %0R s wall, %0U s user, %0S s sys"
  shift
  time "$@"
}
timed packages bash "$root/scripts/setup.sh"
timed build bash "$root/scripts/build.sh" "$kind"
export ZELKO_NO_IPV6=1
# A ctest slot is half a processor: unit tests ask for two, the tests that mostly wait for one.
args=(--test-dir "$root/build-$kind" --output-on-failure -j "$((2 * $(nproc)))")
# Tests that hold calls or sound servers wake every few milliseconds; a virtual
# machine may name far more processors than carry such wake-ups (with 32 calls
# side by side on 16 named ones, most of the time went to the host and the
# calls starved), so at most four run at once, as on two processors.
spec="$root/build-$kind/call-places.json"
echo '{"version": {"major": 1, "minor": 0}, "local": [{"calls": [{"id": "0", "slots": 4}]}]}' >"$spec"
args+=(--resource-spec-file "$spec")
if [[ $kind == sanitize || $kind == check ]]; then
  args+=(-L unit)
  # Once in one process three times: a test that leans on process-wide state shows here.
  export GTEST_REPEAT=3
fi
timed tests ctest "${args[@]}"
