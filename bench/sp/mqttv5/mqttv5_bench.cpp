// Publish -> broker -> local subscriber through the MQTT v5 connection, 100 B and 1 KB, from
// 1 and 8 publishing threads (each publication waits for its PUBACK), beside the broker's
// own tools (mosquitto_pub -l into mosquitto_sub) and a Python paho-mqtt client that waits
// for each PUBACK as ours does. Run by run_broker_bench.sh, which starts the broker.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "ostrel/format.h"
#include "sp/mqttv5/broker_bench_util.h"
#include "sp/mqttv5/mqttv5_client.h"

namespace {

using pexbench::BenchEnv;

constexpr int kMessagesPerRun = 4000;

// One connection for the whole process, with one local session on the benchmark's topics.
struct MqttRig {
  explicit MqttRig(const std::string& addr)
      : conn("connstr=" + addr + "&clientid=pexbench-" + std::to_string(::getpid())) {
    conn.Sub("bench", "evt/notify",
             [this](std::string_view, std::string_view, const ostrel::Args& a) {
               if (a.size() == 2 && ostrel::ToString(a[1]) == "pexbench/+ sub succ")
                 subscribed = true;
               return true;
             });
    conn.Sub("bench", "pexbench/+",
             [this](std::string_view, std::string_view, const ostrel::Args& a) {
               e2e.Add(pexbench::MonoNs() - pexbench::StampOf(a[1].AsBytes()));
               arrived.fetch_add(1);
               return true;
             });
    (void)conn.CheckStart();
    pexbench::WaitFor([this] { return subscribed.load() && conn.ConnectN() > 0; });
  }
  sp::mqttv5::MqttV5Client conn;
  std::atomic<bool> subscribed{false};
  std::atomic<std::int64_t> arrived{0};
  pexbench::Latencies e2e;
};

MqttRig* TheMqttRig(const std::string& addr) {
  static auto* rig = new MqttRig(addr);
  return rig;
}

void BM_MqttPexhost(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_MQTT_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_MQTT_ADDR is not set");
  const auto size = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  MqttRig* rig = TheMqttRig(addr);
  pexbench::Latencies pub;
  std::atomic<std::int64_t> refused{0};
  for (auto _ : state) {
    rig->e2e.Clear();
    const std::int64_t before = rig->arrived.load();
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t sent = pexbench::RunPublishers(threads, kMessagesPerRun / threads, [&](int) {
      const std::int64_t t0 = pexbench::MonoNs();
      const int n = pexbench::PubOrRetry(refused, [&] {
        return rig->conn.Pub("pexbench/m", 0, {ostrel::Value(pexbench::StampedPayload(size))});
      });
      pub.Add(pexbench::MonoNs() - t0);
      return n == 1;
    });
    if (!pexbench::WaitFor([&] { return rig->arrived.load() - before >= sent; })) {
      const std::string lost = ostrel::Sprintf("%d of %d blocks did not arrive",
                                               sent - (rig->arrived.load() - before), sent);
      return state.SkipWithError(lost.c_str());
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pexbench::ReportRun(state, sent, secs, rig->e2e.PercentileUs(0.99));
    state.counters["pub_p99_us"] = pub.PercentileUs(0.99);
    state.counters["refused"] = static_cast<double>(refused.load());
  }
}

// mosquitto_pub reading lines publishes them as fast as the broker acknowledges (QoS 1, many
// in flight); mosquitto_sub counts them. A retained marker tells when the subscriber is in.
void BM_MqttMosquittoTools(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_MQTT_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_MQTT_ADDR is not set");
  const auto [host, port] = pexbench::HostPort(addr);
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string conn = " -V mqttv5 -h " + host + " -p " + port + " -q 1 -t pexbench/tool";
  for (auto _ : state) {
    if (std::system(("mosquitto_pub" + conn + " -r -m ready").c_str()) != 0)
      return state.SkipWithError("mosquitto_pub failed");
    // The marker, the empty message that clears it, then the run.
    FILE* sub = ::popen(
        ("mosquitto_sub" + conn + " -C " + std::to_string(kMessagesPerRun + 2) + " -W 60 -F %l")
            .c_str(),
        "r");
    char line[64];
    if (std::fgets(line, sizeof(line), sub) == nullptr) return state.SkipWithError("no marker");
    if (std::system(("mosquitto_pub" + conn + " -r -n").c_str()) != 0)
      return state.SkipWithError("mosquitto_pub failed");
    if (std::fgets(line, sizeof(line), sub) == nullptr) return state.SkipWithError("no clear");
    const std::string payload(size, 'x');
    const auto start = std::chrono::steady_clock::now();
    FILE* pub = ::popen(("mosquitto_pub" + conn + " -l").c_str(), "w");
    for (int i = 0; i < kMessagesPerRun; ++i)
      std::fprintf(pub, "%s\n", payload.c_str());
    ::pclose(pub);
    int got = 0;
    while (std::fgets(line, sizeof(line), sub) != nullptr)
      ++got;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::pclose(sub);
    if (got != kMessagesPerRun) return state.SkipWithError("messages lost");
    pexbench::ReportRun(state, got, secs, 0);
  }
}

// The same pattern as ours in another client: publish, wait for the PUBACK, from 1 or 8
// threads; its subscriber in the same process measures publish -> subscriber.
void BM_MqttPythonPaho(benchmark::State& state) {
  const std::string addr = BenchEnv("PEX_BENCH_MQTT_ADDR");
  if (addr.empty()) return state.SkipWithError("PEX_BENCH_MQTT_ADDR is not set");
  const auto [host, port] = pexbench::HostPort(addr);
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "paho_anchor.py").string();
  for (auto _ : state) {
    std::istringstream out(pexbench::CommandOutput(
        ostrel::Sprintf("/usr/bin/python3 %s %s %s %d %d %d", script, host, port, state.range(0),
                        kMessagesPerRun, state.range(1))));
    double secs = 0, p99 = 0;
    if (!(out >> secs >> p99) || secs <= 0) return state.SkipWithError("the Python client failed");
    pexbench::ReportRun(state, kMessagesPerRun, secs, p99);
  }
}

BENCHMARK(BM_MqttPexhost)
    ->ArgsProduct({{100, 1024}, {1, 8}})
    ->ArgNames({"bytes", "threads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqttPythonPaho)
    ->ArgsProduct({{100, 1024}, {1, 8}})
    ->ArgNames({"bytes", "threads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqttMosquittoTools)
    ->Arg(100)
    ->Arg(1024)
    ->ArgName("bytes")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
