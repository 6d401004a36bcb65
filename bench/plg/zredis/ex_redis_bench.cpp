// Exchange plug-in publish -> server -> exchange subscriber, 100 B and 1 KB, with and without
// the send cache, beside redis-benchmark's PUBLISH and a Python client loop in the same run.
// Run by run_redis_bench.sh, which starts the server and pins everything to two CPUs.
#include <benchmark/benchmark.h>

#include <sstream>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"
#include "plg/zredis/plg_ex_redis.h"
#include "sp/mqttv5/broker_bench_util.h"

namespace {

using pexbench::BenchEnv;

constexpr int kMessagesPerRun = 20000;

// One exchange plug-in per cache setting, subscribed to its own channel.
struct ExRig {
  ExRig(const std::string& addr, bool cache) : channel(cache ? "pexbench.ex.c" : "pexbench.ex") {
    ex = std::make_shared<plg::zredis::PlgExRedis>(cache ? "bench-ex-c" : "bench-ex");
    (void)ex->ReloadConf(myproj::wrapper::NewSVObjectFromBufIfErrThenNewCache(
        ostrel::Sprintf(R"({"addr":"%s","usecache":"%d"})", addr, cache ? 1 : 0), false));
    pexbench::WaitFor([&] { return ex->Client() != nullptr; });
    std::atomic<bool> subscribed{false};
    ex->SubscribeChannel(
        channel, ostrel::Value("bench"),
        [this, &subscribed](const ostrel::Value&, std::string_view, const ostrel::Value&,
                            const ostrel::Value& data, const ostrel::Value& tag, bool&) {
          if (tag.IsInteger()) {
            subscribed.store(tag.AsInt() == 1);
            return true;
          }
          e2e.Add(pexbench::MonoNs() - pexbench::StampOf(data.AsBytes()));
          arrived.fetch_add(1);
          return true;
        });
    pexbench::WaitFor([&] { return subscribed.load(); });
  }
  std::string channel;
  std::shared_ptr<plg::zredis::PlgExRedis> ex;
  std::atomic<std::int64_t> arrived{0};
  pexbench::Latencies e2e;
};

ExRig* TheRig(const std::string& addr, bool cache) {
  static auto* plain = new ExRig(addr, false);
  static auto* cached = new ExRig(addr, true);
  return cache ? cached : plain;
}

void BM_ExRedisPexhost(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_REDIS_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_REDIS_ADDR is not set");
  const auto size = static_cast<std::size_t>(state.range(0));
  ExRig* rig = TheRig(addr, state.range(1) == 1);
  pexbench::Latencies pub;
  for (auto _ : state) {
    rig->e2e.Clear();
    const std::int64_t before = rig->arrived.load();
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t sent = pexbench::RunPublishers(1, kMessagesPerRun, [&](int) {
      const std::int64_t t0 = pexbench::MonoNs();
      const bool ok =
          rig->ex->Pub(rig->channel, 0, {ostrel::Value(pexbench::StampedPayload(size))}) == 1;
      pub.Add(pexbench::MonoNs() - t0);
      return ok;
    });
    pexbench::WaitFor([&] { return rig->arrived.load() - before >= sent; });
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pexbench::ReportRun(state, sent, secs, rig->e2e.PercentileUs(0.99));
    state.counters["pub_p99_us"] = pub.PercentileUs(0.99);
  }
}

// redis-benchmark's PUBLISH (nobody subscribed) from one connection, one request in flight.
void BM_RedisBenchmarkPublish(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_REDIS_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_REDIS_ADDR is not set");
  const auto [host, port] = pexbench::HostPort(addr);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // "-t publish" names no built-in test of redis-benchmark 7: the command is given whole.
    const std::string csv = pexbench::CommandOutput(ostrel::Sprintf(
        "redis-benchmark -h %s -p %s -c 1 -n %d -P 1 --csv PUBLISH pexbench.tool %s", host, port,
        kMessagesPerRun, payload));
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
    pexbench::ReportRun(state, kMessagesPerRun, kMessagesPerRun / fields[1], fields[6] * 1000.0);
  }
}

// A Python client (redis-py) publishing and receiving in one process, as the plug-in does.
void BM_PythonRedisLoop(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_REDIS_ADDR");
  const std::string script = BenchEnv("PEX_BENCH_REDIS_PY");
  if (addr.empty() || script.empty()) return state.SkipWithError("PEX_BENCH_REDIS_PY is not set");
  const auto [host, port] = pexbench::HostPort(addr);
  for (auto _ : state) {
    const std::string out = pexbench::CommandOutput(ostrel::Sprintf(
        "/usr/bin/python3 %s %s %s %d %d", script, host, port, state.range(0), kMessagesPerRun));
    double secs = 0, p99 = 0;
    std::istringstream(out) >> secs >> p99;
    if (secs <= 0) return state.SkipWithError("the Python client failed");
    pexbench::ReportRun(state, kMessagesPerRun, secs, p99);
  }
}

BENCHMARK(BM_ExRedisPexhost)
    ->ArgsProduct({{100, 1024}, {0, 1}})
    ->ArgNames({"bytes", "usecache"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisBenchmarkPublish)
    ->Arg(100)
    ->Arg(1024)
    ->ArgName("bytes")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonRedisLoop)
    ->Arg(100)
    ->Arg(1024)
    ->ArgName("bytes")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
