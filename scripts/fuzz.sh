#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan/) and runs each for a given time,
# starting from the seed corpus fuzz/corpus/NAME and growing a working corpus
# in build-asan/fuzz-corpus/NAME. Inputs that crash, leak, hang or take more
# memory than allowed are kept in build-asan/fuzz-findings/NAME/ (emptied at
# the start of each run); the script fails when there is any.
#
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]
#   SECONDS  time per harness (default 60)
#   NAME     volume, detector_model, seg_model, centerline_text (default: all)
# Harnesses run side by side, as many at a time as there are cores.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(volume detector_model seg_model centerline_text)

scripts/build-asan.sh "${names[@]/#/fuzz_}" >/dev/null

# A tiny file must never cost more than a few hundred MB; model files are
# limited to 64 KB here to keep the runs fast.
run() {
  local n=$1 corpus=build-asan/fuzz-corpus/$1 findings=build-asan/fuzz-findings/$1
  # Each run reports its own findings.
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local extra=()
  case $n in
    detector_model | seg_model) extra=(-dict=fuzz/yaml.dict -max_len=65536) ;;
    *) extra=(-max_len=8192) ;;
  esac
  # Slow inputs are not reported below the timeout: on a shared machine a
  # stall of a few seconds says nothing about the input.
  OMP_NUM_THREADS=1 build-asan/bin/fuzz_"$n" -max_total_time="$seconds" -timeout=60 \
    -report_slow_units=3600 \
    -malloc_limit_mb=512 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${extra[@]}" "$corpus" "fuzz/corpus/$n" \
    >"build-asan/fuzz-$n.log" 2>&1 || true
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-asan/fuzz-$n.log")
  local found
  found=$(find "$findings" -type f | wc -l)
  echo "fuzz $n: ${runs:-0} executions in $seconds s, $found finding(s)"
}

pids=()
for n in "${names[@]}"; do
  run "$n" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
wait

status=0
for n in "${names[@]}"; do
  if [ -n "$(find "build-asan/fuzz-findings/$n" -type f)" ]; then
    echo "Error: fuzz $n found inputs that fail (build-asan/fuzz-findings/$n, log build-asan/fuzz-$n.log)"
    # What the sanitizer or libFuzzer said, for logs where the files are gone.
    grep -m 4 -E "runtime error|ERROR: |SUMMARY: |Test unit written" "build-asan/fuzz-$n.log" | sed 's/^/  /' || true
    status=1
  fi
done
exit $status
