// How soon frames flow through a broker again after it restarts: a publishing and a
// subscribing connection (two clients, as the two halves of a relay path) on a mosquitto of
// the benchmark's own, which is stopped and started again at varying moments. Each sample
// is the time from the broker accepting connections again to the first frame through.
// Run: stream_bench --benchmark_filter=BackAfterBrokerRestart (mosquitto on the PATH).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/format.h"
#include "sp/mqttv5/broker_bench_util.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "testutil/servers.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The broker's own folder, removed with it.
struct BrokerDir {
  BrokerDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexbench-returnXXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~BrokerDir() {
    std::error_code ec;  // best effort
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void BM_BackAfterBrokerRestart(benchmark::State& state) {
  BrokerDir dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary folder");
  testutil::PrivateServer broker(testutil::PrivateServer::Kind::kMosquitto, dir.path);
  if (!broker.Start()) return state.SkipWithError("mosquitto did not start");
  const std::string key = "connstr=" + broker.Addr() + "&clientid=pexbench-return-";
  sp::mqttv5::MqttV5Client pub(key + "pub");
  sp::mqttv5::MqttV5Client sub(key + "sub");
  std::atomic<std::int64_t> last_arrival{0};
  sub.Sub("bench", "pexbench/return", [&](std::string_view, std::string_view, const ostrel::Args&) {
    last_arrival.store(pexbench::MonoNs());
    return true;
  });
  (void)pub.CheckStart();  // a failed start is seen below: no frame arrives
  (void)sub.CheckStart();
  // A source that sends a frame every 10 ms whatever happens to the broker.
  std::atomic<bool> stop{false};
  std::thread source([&] {
    while (!stop.load()) {
      (void)pub.Pub("pexbench/return", 0, {ostrel::Value("frame")});  // -1 while it is away
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  if (!pexbench::WaitFor([&] { return last_arrival.load() != 0; }, 30)) {
    stop = true;
    source.join();
    return state.SkipWithError("no frame came through the broker");
  }
  std::vector<double> samples;
  for (auto _ : state) {
    broker.Stop();
    // Away for 2 to 3 s, so each return meets the clients' redials at another moment.
    const auto away = std::chrono::milliseconds(2000 + 137 * static_cast<int>(samples.size() % 8));
    std::this_thread::sleep_for(away);
    if (!broker.Start()) {
      state.SkipWithError("mosquitto did not start again");
      break;
    }
    const SteadyClock::time_point back = SteadyClock::now();
    const std::int64_t back_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(back.time_since_epoch()).count();
    if (!pexbench::WaitFor([&] { return last_arrival.load() > back_ns; }, 30)) {
      state.SkipWithError("no frame came through after a restart");
      break;
    }
    const double s = static_cast<double>(last_arrival.load() - back_ns) / 1e9;
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  stop = true;
  source.join();
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["min_ms"] = samples.front() * 1000;
  state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
  state.counters["max_ms"] = samples.back() * 1000;
  std::string all;
  for (double s : samples)
    all += ostrel::Sprintf(" %.0f", s * 1000);
  std::fprintf(stderr, "back after restart (ms):%s\n", all.c_str());
}
BENCHMARK(BM_BackAfterBrokerRestart)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
