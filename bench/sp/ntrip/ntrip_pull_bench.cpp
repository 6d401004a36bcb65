// A caster's stream pulled over NTRIP: str2str casters fed with stamped RTCM 3 frames, pulled
// by pexhost's NTRIP client connections (delivered to an in-process "DATA" subscriber) and,
// in the same run, by str2str clients relaying to a TCP sink of the benchmark, at 1 and 20
// mounts. Reports CPU seconds per GB delivered, lost frames, RSS and caster-to-receiver p99.
// Run pinned: taskset -c 0,1 build/bench/bench/gnss_bench --benchmark_filter=NtripPull
#include <benchmark/benchmark.h>
#include <poll.h>

#include <mutex>

#include "ostrel/connect_object_ref.h"
#include "ostrel/crc24q.h"
#include "ostrel/strmap.h"
#include "sp/ntrip/ntrip_bench_util.h"
#include "sp/ntrip/ntrip_client.h"
#include "sp/ntrip/ntrip_client_node.h"

namespace {

using namespace ntripbench;

constexpr int kFramesPerTick = 4;  // per mount every 5 ms: ~400 KB/s, a pace str2str keeps
constexpr auto kTick = std::chrono::milliseconds(5);
constexpr auto kStream = std::chrono::seconds(5);

// What one receiver got: whole frames with a good CRC (a caster that drops part of a burst
// leaves pieces, skipped byte by byte), the latency of each.
struct Receiver {
  std::mutex mu;
  std::string pending;
  std::uint64_t frames = 0, bytes = 0, junk = 0;
  pexbench::Latencies* lat = nullptr;

  void Take(std::string_view in) {
    std::lock_guard lock(mu);
    bytes += in.size();
    pending += in;
    std::size_t off = 0;
    while (pending.size() - off >= kFrame) {
      const auto* f = reinterpret_cast<const std::uint8_t*>(pending.data() + off);
      const std::uint32_t crc =
          ostrel::CRC24Q(std::span<const std::uint8_t>(f, kFrame - 3), kFrame - 3);
      if (f[0] != 0xD3 || crc != (std::uint32_t{f[kFrame - 3]} << 16 |
                                  std::uint32_t{f[kFrame - 2]} << 8 | f[kFrame - 1])) {
        ++off;
        ++junk;
        continue;
      }
      std::int64_t sent = 0;
      std::memcpy(&sent, f + 9, 8);
      ++frames;
      lat->Add(MonoNs() - sent);
      off += kFrame;
    }
    pending.erase(0, off);
  }
};

void Report(benchmark::State& state, double cpu, std::vector<std::unique_ptr<Receiver>>& rx,
            const std::vector<std::uint32_t>& sent, pexbench::Latencies& lat, double rss) {
  std::uint64_t bytes = 0, frames = 0, fed = 0;
  for (std::size_t i = 0; i < rx.size(); ++i) {
    std::lock_guard lock(rx[i]->mu);
    bytes += rx[i]->bytes;
    frames += rx[i]->frames;
    fed += sent[i];
  }
  const std::uint64_t lost = fed - std::min(fed, frames);
  const double gb = static_cast<double>(bytes) / 1e9;
  state.counters["cpu_s_per_GB"] = gb > 0 ? cpu / gb : 0;
  state.counters["MB_delivered"] = static_cast<double>(bytes) / 1e6;
  state.counters["lost_frames"] = static_cast<double>(lost);
  state.counters["p99_us"] = lat.PercentileUs(0.99);
  state.counters["p50_us"] = lat.PercentileUs(0.50);
  state.counters["rss_MB"] = rss;
}

void BM_NtripPullPexhost(benchmark::State& state) {
  const int mounts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Casters casters;
    if (!casters.Start(mounts)) return state.SkipWithError("str2str casters did not start");
    pexbench::Latencies lat;
    std::vector<std::unique_ptr<Receiver>> rx;
    std::vector<std::shared_ptr<ostrel::ObjectInnerRef>> handles;
    for (int i = 0; i < mounts; ++i) {
      rx.push_back(std::make_unique<Receiver>());
      rx.back()->lat = &lat;
      auto map = ostrel::NewStrMap();
      map->Set("connstr", "u:p@127.0.0.1:" + std::to_string(casters.ports[i]) + "/MP");
      auto [h, err] = sp::ntrip::CheckGetNtripClient({ostrel::Value(map)});
      auto handle = h.As<ostrel::ObjectInnerRef>();
      auto node = std::dynamic_pointer_cast<sp::ntrip::NtripClientNode>(handle->GetObject());
      Receiver* r = rx.back().get();
      node->Sub("bench", "DATA", [r](std::string_view, std::string_view, const ostrel::Args& a) {
        if (a.size() > 1) r->Take(a[1].AsBytes().view());
        return true;
      });
      (void)handle->CheckStart();
      if (!pexbench::WaitFor([&] { return node->Engine() && node->Engine()->AuthState() == 1; }))
        return state.SkipWithError("no login");
      handles.push_back(handle);
    }
    std::vector<std::uint32_t> sent(mounts, 0);
    const double cpu0 = SelfCpu();
    const double feeder = casters.Feed(sent, kFramesPerTick, kTick, kStream);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the tail drains
    const double cpu = SelfCpu() - cpu0 - feeder;
    Report(state, cpu, rx, sent, lat, RssMb("self"));
    for (auto& h : handles)
      (void)h->ReleaseRef();
  }
}

void BM_NtripPullStr2str(benchmark::State& state) {
  const int mounts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Casters casters;
    if (!casters.Start(mounts)) return state.SkipWithError("str2str casters did not start");
    // The anchors relay to one sink listener here; each accepted socket is one mount.
    const int sink_port = FreePort();
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(sink_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(lfd, 64);
    std::vector<pid_t> anchors;
    for (int i = 0; i < mounts; ++i) {
      anchors.push_back(Spawn({"str2str", "-in",
                               "ntrip://u:p@127.0.0.1:" + std::to_string(casters.ports[i]) + "/MP",
                               "-out", "tcpcli://127.0.0.1:" + std::to_string(sink_port)}));
    }
    std::vector<int> fds;
    for (int i = 0; i < mounts; ++i)
      fds.push_back(::accept(lfd, nullptr, nullptr));
    ::close(lfd);
    pexbench::Latencies lat;
    std::vector<std::unique_ptr<Receiver>> rx;
    for (int i = 0; i < mounts; ++i) {
      rx.push_back(std::make_unique<Receiver>());
      rx.back()->lat = &lat;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::vector<pollfd> p;
      for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
      char buf[65536];
      while (!stop.load()) {
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n > 0) rx[i]->Take({buf, static_cast<std::size_t>(n)});
        }
      }
    });
    // str2str's ntrip input logs in on its own schedule: a probe frame shows each path open.
    std::vector<std::uint32_t> sent(mounts, 0);
    if (!pexbench::WaitFor([&] {
          bool all = true;
          for (int i = 0; i < mounts; ++i) {
            const std::string f = Frame(++sent[i]);
            (void)::send(casters.feed_fds[i], f.data(), f.size(), MSG_NOSIGNAL);
            std::lock_guard lock(rx[i]->mu);
            all = all && rx[i]->frames > 0;
          }
          return all;
        }))
      state.SkipWithError("anchors did not deliver");
    lat.Clear();
    std::vector<double> cpu0;
    for (pid_t p : anchors)
      cpu0.push_back(ProcCpu(p));
    (void)casters.Feed(sent, kFramesPerTick, kTick, kStream);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu = 0, rss = 0;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      cpu += ProcCpu(anchors[i]) - cpu0[i];
      rss += RssMb(std::to_string(anchors[i]));
    }
    stop = true;
    reader.join();
    Report(state, cpu, rx, sent, lat, rss);
    for (pid_t p : anchors)
      Stop(p);
    for (int fd : fds)
      ::close(fd);
  }
}

BENCHMARK(BM_NtripPullPexhost)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NtripPullStr2str)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
