#!/bin/bash
# Runs the value-tree benchmarks on two pinned cores after writing the large corpora, and
# prints the median of several repetitions. A second, fresh process runs the compact writers
# alone: the figure the compact_after_free benchmarks compare with.
# Usage: bench/lumic/run.sh [benchmark filter]   (PEX_BENCH_REPS, PEX_BENCH_BUILD to change)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${PEX_BENCH_BUILD:-$root/build/bench}
export PEX_BENCH_CORPUS=${PEX_BENCH_CORPUS:-$root/build/bench-data}
/usr/bin/python3 "$root/bench/data/generate.py" --out "$PEX_BENCH_CORPUS"
bin=$build/bench/value_bench
reps=${PEX_BENCH_REPS:-5}
run() {
  taskset -c 0,1 "$bin" --benchmark_filter="$1" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 2>&1 |
    grep -E '_median|^-|^Benchmark' || true
}
run "${1:-.}"
if [ -z "${1:-}" ]; then
  echo "fresh process:"
  run '^compact/(cjk|cjk_1m|status_1m)/lumic'
fi
