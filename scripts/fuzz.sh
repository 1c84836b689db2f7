#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets (in the clang checking tree, build-check/)
# and runs each for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
bash "$root/scripts/setup.sh"
TIMEFORMAT="== fuzz.sh: build: %0R s wall, %0U s user, %0S s sys"
time bash "$root/scripts/build.sh" fuzz
targets=$(cat "$root/build-check/fuzz_targets.txt")
# Undefined behaviour is a finding like a crash, not a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
IFS=';' read -r -a list <<<"$targets"
for t in "${list[@]}"; do
  [[ -n $t ]] || continue
  corpus="$root/build-check/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/seeds/$t" ]] && seeds=("$root/fuzz/seeds/$t")
  echo "== fuzzing $t for ${seconds}s"
  # Without the entropic schedule: its bookkeeping per feature dominates in
  # binaries this large (every layer is instrumented), several times fewer runs.
  "$root/build-check/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 -entropic=0 \
    "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
  test "${PIPESTATUS[0]}" -eq 0
done
