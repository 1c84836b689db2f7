#!/usr/bin/env bash
# build.sh [release|sanitize|check|fuzz|bench]: configures and builds into build-<kind>/;
# bench adds the benchmarks to the release build (build-release/bench/). check is the
# sanitizer build made with clang, with the libFuzzer targets in it (build-check/fuzz/),
# so that one build serves the sanitizer unit tests and the fuzzers; fuzz builds only
# the fuzz targets of that same tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
dir="$root/build-$kind"
[[ $kind == bench ]] && dir="$root/build-release"
[[ $kind == fuzz ]] && dir="$root/build-check"
# Parallel jobs capped by memory: heavy translation units take about 2 GB each.
mem_gb=$(awk '/MemAvailable/ {print int($2/1048576)}' /proc/meminfo)
jobs=$(nproc)
cap=$((mem_gb / 2)); ((cap < 1)) && cap=1
((jobs > cap)) && jobs=$cap
case "$kind" in
  release) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ;;
  # Checking builds compile at -O1 with line tables only: most of the speed, a fraction of the build time.
  # In unity batches, with every header also compiled on its own (syntax only).
  sanitize) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DZELKO_SANITIZE=ON -DZELKO_UNITY=ON \
              -DZELKO_CHECK_ALONE=ON ;;
  check | fuzz) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DZELKO_SANITIZE=ON -DZELKO_UNITY=ON \
                  -DZELKO_CHECK_ALONE=ON -DZELKO_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 ;;
  bench) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKO_BENCH=ON ;;
  *) echo "usage: build.sh [release|sanitize|check|fuzz|bench]" >&2; exit 2 ;;
esac
if [[ $kind == fuzz ]]; then
  # Only the fuzz targets and the layers they link; check builds the rest.
  IFS=";" read -r -a targets <"$dir/fuzz_targets.txt" || true
  ((${#targets[@]})) || exit 0
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
