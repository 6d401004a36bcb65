#!/bin/bash
# Runs the router benchmarks on two pinned cores, several repetitions in one process, and
# prints each case's median beside its anchor's with the ratio anchor / router.
# Usage: bench/sp/sputils/run_router_bench.sh [benchmark filter]   (PEX_BENCH_REPS, PEX_BENCH_BUILD)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${PEX_BENCH_BUILD:-$root/build/bench}
reps=${PEX_BENCH_REPS:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
taskset -c 0,1 "$build/bench/stream_bench" --benchmark_filter="${1:-BM_Router}" \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    kind = "anchor" if "<Anchor>" in name else "router"
    key = name.replace("<Anchor>", "").replace("<Router>", "")
    extra = {k: b[k] for k in ("allocs", "channels", "heap_MB") if k in b}
    rows.setdefault(key, {})[kind] = (b["real_time"], b["time_unit"], extra)
print(f"{'case':48} {'anchor':>14} {'router':>14} {'ratio':>8}  counters (anchor | router)")
for key, r in rows.items():
    if "anchor" not in r or "router" not in r:
        continue
    (ta, unit, ea), (tr, _, er) = r["anchor"], r["router"]
    fmt = lambda e: " ".join(f"{k}={v:.4g}" for k, v in e.items())
    print(f"{key:48} {ta:>11.4g} {unit} {tr:>11.4g} {unit} {ta / tr:>8.3g}  {fmt(ea)} | {fmt(er)}")
PY
