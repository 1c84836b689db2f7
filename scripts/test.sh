#!/usr/bin/env bash
# test.sh [release|sanitize]: installs the packages, builds, runs every test.
# The sanitizer build runs the unit tests only (label "unit"), each three times in one
# process, so that state one run leaves behind shows in the next.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$kind"
export ZELKO_NO_IPV6=1
args=(--test-dir "$root/build-$kind" --output-on-failure -j "$(nproc)")
if [[ $kind == sanitize ]]; then
  args+=(-L unit)
  export GTEST_REPEAT=3
fi
ctest "${args[@]}"
