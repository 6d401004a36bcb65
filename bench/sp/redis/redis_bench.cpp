// PUBLISH -> server -> local pattern subscriber through the Redis connection, 100 B and 1 KB,
// from 1 and 8 publishing threads (each publication waits for its reply), beside
// redis-benchmark publishing the same payloads from 1 and 8 connections in the same run.
// Run by run_broker_bench.sh, which starts the server.
#include <benchmark/benchmark.h>

#include <sstream>
#include <thread>

#include "ostrel/format.h"
#include "sp/mqttv5/broker_bench_util.h"
#include "sp/redis/redis_sp_client.h"

namespace {

using pexbench::BenchEnv;

constexpr int kRedisMessagesPerRun = 20000;

// One connection for the whole process, with one local session on the benchmark's channel.
struct RedisRig {
  explicit RedisRig(const std::string& addr) : conn("connstr=" + addr + "&clientid=pexbench") {
    conn.Sub("bench", "pexbench.r",
             [this](std::string_view, std::string_view, const ostrel::Args& a) {
               e2e.Add(pexbench::MonoNs() - pexbench::StampOf(a[1].AsBytes()));
               arrived.fetch_add(1);
               return true;
             });
    (void)conn.CheckStart();
    // In once a publication comes back.
    pexbench::WaitFor([this] {
      (void)conn.Pub("pexbench.r", 0, {ostrel::Value(pexbench::StampedPayload(8))});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return arrived.load() > 0;
    });
  }
  sp::redis::RedisSpClient conn;
  std::atomic<std::int64_t> arrived{0};
  pexbench::Latencies e2e;
};

RedisRig* TheRedisRig(const std::string& addr) {
  static auto* rig = new RedisRig(addr);
  return rig;
}

void BM_RedisPexhost(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_REDIS_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_REDIS_ADDR is not set");
  const auto size = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  RedisRig* rig = TheRedisRig(addr);
  pexbench::Latencies pub;
  std::atomic<std::int64_t> refused{0};
  for (auto _ : state) {
    rig->e2e.Clear();
    const std::int64_t before = rig->arrived.load();
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t sent =
        pexbench::RunPublishers(threads, kRedisMessagesPerRun / threads, [&](int) {
          const std::int64_t t0 = pexbench::MonoNs();
          const int n = pexbench::PubOrRetry(refused, [&] {
            return rig->conn.Pub("pexbench.r", 0, {ostrel::Value(pexbench::StampedPayload(size))});
          });
          pub.Add(pexbench::MonoNs() - t0);
          return n >= 0;
        });
    pexbench::WaitFor([&] { return rig->arrived.load() - before >= sent; });
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pexbench::ReportRun(state, sent, secs, rig->e2e.PercentileUs(0.99));
    state.counters["pub_p99_us"] = pub.PercentileUs(0.99);
    state.counters["refused"] = static_cast<double>(refused.load());
  }
}

// redis-benchmark's PUBLISH (nobody subscribed), one request in flight per connection.
void BM_RedisBenchmarkTool(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_REDIS_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_REDIS_ADDR is not set");
  const auto [host, port] = pexbench::HostPort(addr);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    const std::string csv = pexbench::CommandOutput(ostrel::Sprintf(
        "redis-benchmark -h %s -p %s -c %d -n %d -P 1 --csv PUBLISH pexbench.tool %s", host, port,
        state.range(1), kRedisMessagesPerRun, payload));
    // The second line: "test","rps","avg","min","p50","p95","p99","max".
    std::istringstream lines(csv);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    std::vector<double> fields;
    std::istringstream cells(row);
    for (std::string cell; std::getline(cells, cell, ',');) {
      if (cell.size() >= 2 && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
      fields.push_back(std::strtod(cell.c_str(), nullptr));
    }
    if (fields.size() < 8 || fields[1] <= 0) return state.SkipWithError("redis-benchmark failed");
    pexbench::ReportRun(state, kRedisMessagesPerRun, kRedisMessagesPerRun / fields[1],
                        fields[6] * 1000.0);
  }
}

BENCHMARK(BM_RedisPexhost)
    ->ArgsProduct({{100, 1024}, {1, 8}})
    ->ArgNames({"bytes", "threads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisBenchmarkTool)
    ->ArgsProduct({{100, 1024}, {1, 8}})
    ->ArgNames({"bytes", "clients"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
