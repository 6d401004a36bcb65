#!/usr/bin/env bash
# Runs the Redis plug-in benchmarks against a redis-server of their own, everything pinned to
# CPUs 0 and 1, several runs each reported as median and spread.
# Usage: bench/plg/zredis/run_redis_bench.sh <redis_bench binary> [benchmark arguments...]
set -euo pipefail
bin=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
rpid=
cleanup() {
  [ -n "$rpid" ] && kill "$rpid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

rport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c 0,1 redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$dir" >"$dir/redis.log" 2>&1 &
rpid=$!
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$rport") 2>/dev/null && break
  sleep 0.05
done

PEX_BENCH_REDIS_ADDR=127.0.0.1:$rport PEX_BENCH_REDIS_PY="$here/redis_py_anchor.py" \
  taskset -c 0,1 "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
