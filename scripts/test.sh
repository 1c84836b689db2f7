#!/usr/bin/env bash
# test.sh [release|sanitize|check]: installs the packages, builds, runs every test.
# The sanitizer builds (gcc's sanitize, clang's check) run the unit tests only (label "unit").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$kind"
export ZELKO_NO_IPV6=1
args=(--test-dir "$root/build-$kind" --output-on-failure -j "$(nproc)")
[[ $kind == sanitize || $kind == check ]] && args+=(-L unit)
ctest "${args[@]}"
