#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets (in the clang checking tree, build-check/)
# and runs each for a bounded time, one per processor side by side (each fuzzer is one
# process on one thread, so each still gets its whole time on a processor of its own).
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
logs="$root/build-check/fuzz-logs"
rm -rf "$logs"
mkdir -p "$logs"
declare -A target_of
running=0
failed=0
# Waits for one fuzzer to end and prints the end of its log.
reap() {
  local pid rc=0
  wait -n -p pid || rc=$?
  running=$((running - 1))
  local t=${target_of[$pid]}
  echo "== fuzzing $t for ${seconds}s"
  tail -n 12 "$logs/$t.log"
  if ((rc != 0)); then
    echo "== $t failed (exit $rc); its whole log: $logs/$t.log"
    failed=1
  fi
}
for t in "${list[@]}"; do
  [[ -n $t ]] || continue
  ((running < $(nproc))) || reap
  ((failed == 0)) || break
  corpus="$root/build-check/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/seeds/$t" ]] && seeds=("$root/fuzz/seeds/$t")
  # Without the entropic schedule: its bookkeeping per feature dominates in
  # binaries this large (every layer is instrumented), several times fewer runs.
  "$root/build-check/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 -entropic=0 \
    "$corpus" "${seeds[@]}" >"$logs/$t.log" 2>&1 &
  target_of[$!]=$t
  running=$((running + 1))
done
while ((running > 0)); do reap; done
exit "$failed"
