#!/usr/bin/env bash
# build.sh [release|sanitize|fuzz]: configures and builds into build-<kind>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
dir="$root/build-$kind"
# Parallel jobs capped by memory: heavy translation units take about 2 GB each.
mem_gb=$(awk '/MemAvailable/ {print int($2/1048576)}' /proc/meminfo)
jobs=$(nproc)
cap=$((mem_gb / 2)); ((cap < 1)) && cap=1
((jobs > cap)) && jobs=$cap
case "$kind" in
  release) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ;;
  # Checking builds compile at -O1 with line tables only: most of the speed, a fraction of the build time.
  # Without unity batches, so every file and header is seen to compile on its own.
  sanitize) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DZELKO_SANITIZE=ON -DZELKO_UNITY=OFF ;;
  fuzz) cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DZELKO_FUZZ=ON \
          -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 ;;
  *) echo "usage: build.sh [release|sanitize|fuzz]" >&2; exit 2 ;;
esac
if [[ $kind == fuzz ]]; then
  # Only the fuzz targets and the layers they link; the rest is built by the other kinds.
  IFS=";" read -r -a targets <"$dir/fuzz_targets.txt" || true
  ((${#targets[@]})) || exit 0
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
