#!/usr/bin/env bash
if [[ $kind == sanitize || $kind == check ]]; then
  args+=(-L unit)
  # Once in one process three times: a test that leans on process-wide state shows here.
  export GTEST_REPEAT=3
fi
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$kind"
export ZELKO_NO_IPV6=1
args=(--test-dir "$root/build-$kind" --output-on-failure -j "$(nproc)")
if [[ $kind == sanitize || $kind == check ]]; then
  args+=(-L unit)
  # Once in one process three times: a test that leans on process-wide state shows here.
  export GTEST_REPEAT=3
fi
ctest "${args[@]}"
