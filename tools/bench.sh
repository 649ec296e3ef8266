#!/usr/bin/env bash
# Builds and runs every benchmark program (one per bench/<name>.cpp, target bench_<name>) of the
# Linux build and prints one table of their ratios against the outside references.
#   tools/bench.sh [name-regex]      e.g. tools/bench.sh 'flarejobs_(unary|broadcast)'
# BENCH_JOBS sets the build's parallelism (default 4). Each program's full output and JSON are kept
# in build/linux/bench-results/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
filter="${1:-.}"
names=()
for src in bench/*.cpp; do
  name="$(basename "$src" .cpp)"
  if [[ "$name" =~ $filter ]]; then names+=("$name"); fi
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no benchmark in bench/ matches '$filter'" >&2
  exit 1
fi
cmake --preset linux >/dev/null
cmake --build build/linux -j "${BENCH_JOBS:-4}" --target "${names[@]/#/bench_}"
out="build/linux/bench-results"
mkdir -p "$out"
failed=0
for name in "${names[@]}"; do
  echo "running bench_$name" >&2
  if ! "build/linux/bin/bench_$name" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
      >"$out/$name.txt" 2>&1; then
    echo "bench_$name failed; see $out/$name.txt" >&2
    failed=1
  fi
done
python3 tools/bench-table.py "${names[@]/#/$out/}"
exit "$failed"
