#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer, ASan+UBSan, in build-fuzz or -b) and
# runs them: first each over its committed corpus (tests/fuzz/corpus/<target>),
# then each for a fixed time or number of executions, several side by side.
# New inputs go to <build>/corpus/<target>, findings (crash-*, leak-*,
# timeout-*, oom-*) to <build>/findings/<target>/; a table of executions per
# target goes to standard output and <build>/campaign.txt. Exits non-zero
# when any target found something.
#
# Usage: scripts/fuzz.sh [-t seconds per target] [-r max executions per target]
#                        [-j targets at once] [-b build dir] [target ...]
# Defaults: one hour or ten million executions, whichever comes first; nproc
# targets at once; every target. CI runs it with -t 30.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=3600
runs=10000000
jobs=$(nproc)
build=build-fuzz
while getopts "t:r:j:b:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DNQ_FUZZ=ON -DNQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^fuzz_//p' "$build/tests/fuzz/targets.txt")
fi

# The targets write their inputs to scratch files: keep them in memory.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
results=$build/results
rm -rf "$results"
mkdir -p "$results"

run_target() {
  local t=$1 seconds=$2 runs=$3 build=$4 results=$5
  local bin=$PWD/$build/tests/fuzz/fuzz_$t seeds=$PWD/tests/fuzz/corpus/$t
  local work=$PWD/$build/corpus/$t findings=$PWD/$build/findings/$t
  mkdir -p "$work" "$findings"
  local status=0
  # Regression: every committed input once.
  "$bin" -runs=0 -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$seeds" \
    >"$results/$t.regression.log" 2>&1 || status=$?
  if [ $status -eq 0 ]; then
    "$bin" -max_total_time="$seconds" -runs="$runs" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$seeds" >"$results/$t.log" 2>&1 || status=$?
  fi
  local executed
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$results/$t.log" 2>/dev/null | tail -n 1)
  printf '%s %s %s\n' "$t" "${executed:-0}" "$status" >"$results/$t.result"
}
export -f run_target

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$runs" "$build" "$results"

failed=0
{
  echo "fuzz campaign $(date -u +%Y-%m-%dT%H:%MZ), up to ${seconds} s or ${runs} executions per target"
  printf '%-20s %14s  %s\n' target executions result
  for t in "${targets[@]}"; do
    read -r _ executed status <"$results/$t.result"
    verdict="nothing found"
    if [ "$status" != 0 ]; then
      verdict="FOUND: see $build/findings/$t/ and $results/$t*.log"
      failed=1
    fi
    printf '%-20s %14s  %s\n' "$t" "$executed" "$verdict"
  done
} | tee "$build/campaign.txt"
exit $failed
