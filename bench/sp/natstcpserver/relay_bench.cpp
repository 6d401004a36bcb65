// The TCP relay at scale and at speed: a raw TCP client object takes a source's stream and a
// raw TCP server object fans it out to N rovers, beside a bare one-thread epoll relay (the
// anchor) and str2str, each in a process of its own pinned to cores 0 and 1 while the probe
// runs on every other core, one rover-reading thread per core. Per case, medians of several runs of
// each relay (interleaved): what every rover got, message latency p50/p99, the relay's CPU per GB
// delivered, and its memory at rest and per rover; ours over the anchor as ratios. Run a Release
// build:
//   stream_bench --benchmark_filter=BM_Relay   (PEX_RELAY_REPS sets the runs, default 3;
//   PEX_RELAY_BEFORE_EXE=<another stream_bench> adds its relay as "before")
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "sp/natstcpclient/sp_tcp_client.h"
#include "sp/natstcpserver/relay_probe.h"
#include "sp/natstcpserver/sp_tcp_server.h"

namespace relaybench {

int RunOurRelay(int src_port, int out_port) {
  RaiseFileLimit();
  auto in = std::make_shared<sp::natstcpclient::SpTcpClient>(
      "addr=127.0.0.1:" + std::to_string(src_port) + "&copybuf=0");
  auto out = std::make_shared<sp::natstcpserver::SpTcpServer>("addr=127.0.0.1:" +
                                                              std::to_string(out_port));
  in->Sub("relay", "DATA",
          [o = out.get()](std::string_view, std::string_view, const ostrel::Args& a) {
            (void)o->Pub("", 0, {a[1]});  // a peer that refuses is cut by the server
            return true;
          });
  (void)out->CheckStart();  // never fails
  (void)in->CheckStart();   // never fails
  // Until the benchmark closes our standard input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

namespace {

using namespace std::chrono_literals;

struct Metrics {
  double served = 0;        // rovers that got the warm-up
  double lost_pct = 0;      // of the window's bytes, over the served rovers
  double short_rovers = 0;  // served rovers that missed part of the window
  double p50_ms = 0, p99_ms = 0;
  double cpu_per_gb = 0;  // relay CPU seconds per GB delivered
  double mb_per_s = 0;    // delivered, over all rovers
  double rss_rest_mb = 0;
  double rss_rover_kib = 0;
};

struct Case {
  int rovers;
  std::size_t msg;
  int hz;
  int seconds;
};

Metrics RunOnce(Kind kind, const Case& c, std::string& error) {
  Metrics m;
  Source src;
  const int out = FreePort();
  RelayProcess relay(kind, src.port(), out, kRelayCores);
  if (!relay.ok() || !src.Accept(30) || !WaitListening(out, 30)) {
    error = std::string(KindName(kind)) + " did not start";
    return m;
  }
  std::this_thread::sleep_for(300ms);  // the relay settles after its start
  const double rss_rest = relay.RssBytes();
  Rovers rovers(out, c.rovers, c.msg);
  // Warm-up: a message every 100 ms until every rover got one (str2str serves only some).
  const auto warm_until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < warm_until) {
    if (!src.Send(c.msg)) break;
    std::this_thread::sleep_for(100ms);
    if (rovers.WithAtLeast(static_cast<std::int64_t>(c.msg)) >= rovers.Connected()) break;
  }
  std::this_thread::sleep_for(200ms);
  const std::vector<std::int64_t> base = rovers.Got();
  int served = 0;
  for (std::int64_t b : base)
    served += b >= static_cast<std::int64_t>(c.msg) ? 1 : 0;
  rovers.ClearLatencies();
  const double rss_loaded = relay.RssBytes();
  const double cpu0 = relay.CpuSeconds();
  const int n = c.hz * c.seconds;
  const auto t0 = std::chrono::steady_clock::now();
  SendWindow(src, rovers, base, c.msg, c.hz, n, t0);
  const auto window = static_cast<std::int64_t>(c.msg) * n;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = relay.CpuSeconds() - cpu0;
  const std::vector<std::int64_t> got = rovers.Got();
  double delivered = 0, lost = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    delivered += static_cast<double>(got[i] - base[i]);
    if (base[i] < static_cast<std::int64_t>(c.msg)) continue;
    const std::int64_t missed = std::max<std::int64_t>(0, window - (got[i] - base[i]));
    lost += static_cast<double>(missed);
    m.short_rovers += missed > 0 ? 1 : 0;
  }
  m.served = served;
  m.lost_pct = served == 0 ? 100 : 100 * lost / (static_cast<double>(window) * served);
  m.p50_ms = rovers.PercentileMs(0.5);
  m.p99_ms = rovers.PercentileMs(0.99);
  m.cpu_per_gb = delivered > 0 ? cpu / (delivered / 1e9) : 0;
  m.mb_per_s = delivered / 1e6 / secs;
  m.rss_rest_mb = rss_rest / 1e6;
  m.rss_rover_kib = c.rovers > 0 ? (rss_loaded - rss_rest) / 1024 / c.rovers : 0;
  return m;
}

// Arguments: rovers, message bytes, messages a second, seconds, and 1 to run str2str too.
void BM_Relay(benchmark::State& state) {
  PinProbe();
  RaiseFileLimit();
  const Case c{static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)),
               static_cast<int>(state.range(2)), static_cast<int>(state.range(3))};
  std::vector<Kind> kinds = {Kind::kOurs, Kind::kBare};
  if (state.range(4) == 1) kinds.push_back(Kind::kStr2Str);
  if (std::getenv("PEX_RELAY_BEFORE_EXE") != nullptr) kinds.push_back(Kind::kBefore);
  std::map<Kind, std::vector<Metrics>> runs;
  for (auto _ : state) {
    for (int rep = 0; rep < Reps(); ++rep) {
      for (Kind k : kinds) {
        std::string error;
        runs[k].push_back(RunOnce(k, c, error));
        if (!error.empty()) return state.SkipWithError(error.c_str());
      }
    }
  }
  auto med = [&](Kind k, double Metrics::*f) {
    std::vector<double> v;
    for (const Metrics& m : runs[k])
      v.push_back(m.*f);
    return Median(v);
  };
  for (Kind k : kinds) {
    const std::string p = KindName(k);
    state.counters[p + "_served"] = med(k, &Metrics::served);
    state.counters[p + "_lost%"] = med(k, &Metrics::lost_pct);
    state.counters[p + "_short"] = med(k, &Metrics::short_rovers);
    state.counters[p + "_p50ms"] = med(k, &Metrics::p50_ms);
    state.counters[p + "_p99ms"] = med(k, &Metrics::p99_ms);
    state.counters[p + "_cpuGB"] = med(k, &Metrics::cpu_per_gb);
    state.counters[p + "_MBps"] = med(k, &Metrics::mb_per_s);
    state.counters[p + "_rssMB"] = med(k, &Metrics::rss_rest_mb);
    state.counters[p + "_KiB/rover"] = med(k, &Metrics::rss_rover_kib);
  }
  auto ratio = [&](double Metrics::*f) {
    const double bare = med(Kind::kBare, f);
    return bare > 0 ? med(Kind::kOurs, f) / bare : 0;
  };
  state.counters["x_p50"] = ratio(&Metrics::p50_ms);
  state.counters["x_p99"] = ratio(&Metrics::p99_ms);
  state.counters["x_cpuGB"] = ratio(&Metrics::cpu_per_gb);
}
BENCHMARK(BM_Relay)
    ->ArgNames({"rovers", "msg", "hz", "s", "str2str"})
    ->Args({30, 1500, 100, 10, 1})   // 30 rovers at 150 kB/s
    ->Args({200, 1500, 100, 10, 1})  // 200 rovers at 150 kB/s
    ->Args({1000, 1500, 10, 10, 0})  // 1,000 rovers at 15 kB/s
    ->Args({5000, 150, 10, 10, 0})   // 5,000 rovers at 1.5 kB/s
    ->Args({10000, 150, 10, 10, 0})  // 10,000 rovers at 1.5 kB/s
    ->Args({1, 65536, 763, 4, 1})    // 1 rover at 50 MB/s
    ->Args({1, 65536, 1526, 4, 0})   // 1 rover at 100 MB/s
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Not a measurement: the relay process the cases start runs here, once main has begun.
void RelayChild(benchmark::State& state) {
  const char* role = std::getenv("PEX_RELAY_ROLE");
  const char* ports = std::getenv("PEX_RELAY_PORTS");
  if (role == nullptr || ports == nullptr) {
    for (auto _ : state) {
    }
    return state.SkipWithError("the relay process of BM_Relay");
  }
  std::istringstream in(ports);
  int src = 0, out = 0;
  in >> src >> out;
  std::_Exit(std::string(role) == "bare" ? RunBareRelay(src, out) : RunOurRelay(src, out));
}
BENCHMARK(RelayChild)->Iterations(1);

}  // namespace
}  // namespace relaybench
