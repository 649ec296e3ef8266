#!/usr/bin/env bash
# Builds the fuzz programs (preset `fuzz`: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each target over a working copy of its seed corpus, for a
# time or a number of runs, then prints executions and findings per target:
#   tools/fuzz.sh [--seconds N | --runs N] [target ...]   (default: 10 seconds each, every target)
# A crash, hang or sanitizer report leaves its input in build/fuzz/crashes/<target>/ and fails the
# run. Fix the fault, then keep the input in fuzz/regressions/<target>/: the test suite replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
limit=(-max_total_time=10)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) limit=(-max_total_time="$2"); shift 2 ;;
    --runs) limit=(-runs="$2"); shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${TEMBRIX_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null
failed=0
printf '%-16s %12s  %s\n' target executions result
for t in "${targets[@]}"; do
  work="build/fuzz/work/$t"
  crashes="build/fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  log="build/fuzz/$t.log"
  set +e
  # The working corpus gathers new inputs; the committed seed corpus is only read.
  ASAN_OPTIONS=detect_leaks=1 "build/fuzz/bin/fuzz_$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)"
  if [ "$rc" -eq 0 ]; then
    printf '%-16s %12s  %s\n' "$t" "$runs" clean
  else
    printf '%-16s %12s  %s\n' "$t" "$runs" "FOUND (see $log and $crashes/)"
    failed=1
  fi
done
exit "$failed"
