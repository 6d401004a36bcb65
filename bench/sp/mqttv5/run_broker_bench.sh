#!/usr/bin/env bash
# Runs the MQTT and Redis connection benchmarks against a mosquitto and a redis-server of
# their own, everything pinned to CPUs 0 and 1, several runs each reported as median and spread.
# Usage: bench/sp/mqttv5/run_broker_bench.sh <stream_bench binary> [benchmark arguments...]
set -euo pipefail
bin=$(realpath "$1")
shift
dir=$(mktemp -d)
mpid=
rpid=
cleanup() {
  [ -n "$mpid" ] && kill "$mpid" 2>/dev/null
  [ -n "$rpid" ] && kill "$rpid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

mport=$(free_port)
rport=$(free_port)
# Past 1000 queued QoS 1 messages for one subscriber the broker drops the rest by default; a
# subscriber that falls behind a burst on two loaded cores (the Python anchor's, under its
# interpreter lock) would then wait for messages that never come.
printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_dest none\nmax_queued_messages 0\n' \
  "$mport" >"$dir/mosquitto.conf"
taskset -c 0,1 mosquitto -c "$dir/mosquitto.conf" &
mpid=$!
taskset -c 0,1 redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$dir" >"$dir/redis.log" 2>&1 &
rpid=$!
wait_port "$mport"
wait_port "$rport"

PEX_BENCH_MQTT_ADDR=127.0.0.1:$mport PEX_BENCH_REDIS_ADDR=127.0.0.1:$rport \
  taskset -c 0,1 "$bin" --benchmark_filter='Mqtt|Redis' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"
