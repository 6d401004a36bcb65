// The main road under load: str2str casters fed with stamped RTCM 3 frames, relayed to TCP
// rovers by the pexhost binary (one "plgs.zavvrs.cellpull" plug-in per mount, NTRIP client in,
// TCP server out) and, in the same run, by str2str (-in ntrip:// -out tcpsvr://, one process
// per mount). Reports the relay's CPU seconds per GB delivered, lost and out-of-order frames,
// its resident memory and the caster-to-rover p99, at 1 and 20 mounts. Run pinned, e.g.
//   taskset -c 6,7 build/bench/bench/gnss_bench --benchmark_filter=NtripRelay
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// The binary is $PEX_PEXHOST_BIN, else the pexhost of the benchmark's own build.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "sp/ntrip/ntrip_bench_util.h"

namespace {

using namespace ntripbench;

constexpr int kRelayFramesPerTick = 2;  // per mount every 5 ms: ~200 KB/s
constexpr auto kRelayTick = std::chrono::milliseconds(5);
constexpr auto kRelaySpan = std::chrono::seconds(8);

std::string PexhostBin() {
  if (const char* bin = std::getenv("PEX_PEXHOST_BIN")) return bin;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto bin = self.parent_path().parent_path() / "src" / "pexhost";
  return std::filesystem::exists(bin) ? bin.string() : "";
}

// One rover's stream: whole frames counted from `base` on, gaps in the counters, latencies.
struct RoverStream {
  std::string pending;
  std::uint32_t base = 0, last = 0;
  std::uint64_t frames = 0, gaps = 0, junk = 0;

  void Take(const char* p, std::size_t n, std::int64_t now, std::vector<std::int64_t>& lat) {
    pending.append(p, n);
    std::size_t off = 0;
    while (pending.size() - off >= kFrame) {
      const auto* f = reinterpret_cast<const std::uint8_t*>(pending.data() + off);
      if (f[0] != 0xD3 || ((std::size_t{f[1]} << 8 | f[2]) & 0x3FF) != kPayload + 2) {
        ++off;
        ++junk;
        continue;
      }
      std::uint32_t counter = 0;
      std::int64_t sent = 0;
      std::memcpy(&counter, f + kCounterAt, 4);
      std::memcpy(&sent, f + kStampAt, 8);
      off += kFrame;
      if (counter <= base) continue;
      if (frames > 0 && counter != last + 1) ++gaps;
      last = counter;
      ++frames;
      lat.push_back(now - sent);
    }
    pending.erase(0, off);
  }
};

// The rovers of every mount, read by two epoll threads.
class Rovers {
 public:
  Rovers(const std::vector<int>& ports, int per_mount) {
    for (std::size_t m = 0; m < ports.size(); ++m) {
      for (int i = 0; i < per_mount; ++i) {
        fds_.push_back(Dial(ports[m]));
        mount_.push_back(m);
      }
    }
    streams_ = std::vector<RoverStream>(fds_.size());
    for (int t = 0; t < 2; ++t)
      threads_.emplace_back([this, t] { Run(t); });
  }
  ~Rovers() {
    stop_ = true;
    for (auto& th : threads_)
      th.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool AllDialled() const {
    return std::none_of(fds_.begin(), fds_.end(), [](int fd) { return fd < 0; });
  }
  // Every rover has a frame after its mount's base.
  bool AllFlowing() {
    std::lock_guard lock(mu_);
    return std::all_of(streams_.begin(), streams_.end(),
                       [](const RoverStream& s) { return s.frames > 0; });
  }
  // From now on only frames after `base[m]` count.
  void Rebase(const std::vector<std::uint32_t>& base) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      streams_[i].base = base[mount_[i]];
      streams_[i].frames = streams_[i].gaps = streams_[i].junk = 0;
    }
    lat_.clear();
  }
  std::uint64_t Frames() {
    std::lock_guard lock(mu_);
    std::uint64_t n = 0;
    for (const auto& s : streams_)
      n += s.frames;
    return n;
  }
  std::uint64_t Gaps() {
    std::lock_guard lock(mu_);
    std::uint64_t n = 0;
    for (const auto& s : streams_)
      n += s.gaps + s.junk;
    return n;
  }
  double P99Us() {
    std::lock_guard lock(mu_);
    if (lat_.empty()) return 0;
    const auto k = static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(lat_.size() - 1));
    std::nth_element(lat_.begin(), lat_.begin() + k, lat_.end());
    return static_cast<double>(lat_[static_cast<std::size_t>(k)]) / 1000.0;
  }
  std::size_t Size() const { return fds_.size(); }

 private:
  void Run(int t) {
    const int ep = ::epoll_create1(0);
    for (std::size_t i = static_cast<std::size_t>(t); i < fds_.size(); i += 2) {
      if (fds_[i] < 0) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &e);
    }
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> evs(256);
    std::vector<std::int64_t> lat;
    while (!stop_) {
      const int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int j = 0; j < k; ++j) {
        const std::size_t i = evs[static_cast<std::size_t>(j)].data.u64;
        const ssize_t r = ::recv(fds_[i], buf.data(), buf.size(), 0);
        if (r <= 0) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
          continue;
        }
        const std::int64_t now = MonoNs();
        std::lock_guard lock(mu_);
        streams_[i].Take(buf.data(), static_cast<std::size_t>(r), now, lat_);
      }
    }
    ::close(ep);
  }

  std::vector<int> fds_;
  std::vector<std::size_t> mount_;
  std::mutex mu_;
  std::vector<RoverStream> streams_;
  std::vector<std::int64_t> lat_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The relay under test: processes, and the ports its rovers dial.
struct Relay {
  std::vector<pid_t> pids;
  std::vector<int> out_ports;
  std::filesystem::path dir;
  ~Relay() {
    for (pid_t p : pids)
      Stop(p);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  double Cpu() const {
    double s = 0;
    for (pid_t p : pids)
      s += ProcCpu(p);
    return s;
  }
  double Rss() const {
    double s = 0;
    for (pid_t p : pids)
      s += RssMb(std::to_string(p));
    return s;
  }
};

// pexhost with one cell-pull plug-in per mount, as examples/ntrip-relay.json declares it.
bool StartPexhost(Relay& r, const Casters& casters) {
  const std::string bin = PexhostBin();
  if (bin.empty()) return false;
  char tmpl[] = "/tmp/ntrip-relay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  r.dir = tmpl;
  std::string decl = "[";
  for (std::size_t m = 0; m < casters.ports.size(); ++m) {
    r.out_ports.push_back(FreePort());
    decl += (m ? ",\n" : "\n") + std::string(R"({"id":"relay.m)") + std::to_string(m) +
            R"(","type":"plgs.zavvrs.cellpull","conf":{"subconf":{"conntype":"ntripclient",)" +
            R"("connstr":"ntrip://u:p@127.0.0.1:)" + std::to_string(casters.ports[m]) +
            R"(/MP","blh":"30.5,114.25,20","interval":"10","reconnectMinInterval":"5s",)" +
            R"("checkrecvtimeout":"60"},"pubconf":{"conntype":"natstcpserver",)" +
            R"("addr":"127.0.0.1:)" + std::to_string(r.out_ports.back()) + R"("}}})";
  }
  std::ofstream(r.dir / "relay.json") << decl << "\n]\n";
  std::ofstream(r.dir / "appvars.json") << R"({"webctrl.auth-password":"bench"})";
  r.pids.push_back(Spawn(
      {bin, "-ewsaddr", "127.0.0.1:" + std::to_string(FreePort()), "-configfile", "relay.json"},
      r.dir.string(), (r.dir / "pexhost.out").string()));
  return r.pids.back() > 0;
}

// str2str -in ntrip://u:p@caster/MP -out tcpsvr://:port, one per mount.
bool StartStr2str(Relay& r, const Casters& casters) {
  for (int port : casters.ports) {
    r.out_ports.push_back(FreePort());
    r.pids.push_back(
        Spawn({"str2str", "-in", "ntrip://u:p@127.0.0.1:" + std::to_string(port) + "/MP", "-out",
               "tcpsvr://:" + std::to_string(r.out_ports.back())}));
    if (r.pids.back() <= 0) return false;
  }
  return true;
}

// Arguments: relay (0 pexhost, 1 str2str), mounts, rovers per mount (str2str's TCP server
// takes at most 32).
void BM_NtripRelay(benchmark::State& state) {
  const bool ours = state.range(0) == 0;
  const int mounts = static_cast<int>(state.range(1));
  const int per_mount = static_cast<int>(state.range(2));
  for (auto _ : state) {
    Casters casters;
    if (!casters.Start(mounts)) return state.SkipWithError("str2str casters did not start");
    Relay relay;
    if (!(ours ? StartPexhost(relay, casters) : StartStr2str(relay, casters)))
      return state.SkipWithError("the relay did not start (is pexhost built?)");
    for (int port : relay.out_ports) {
      if (!pexbench::WaitFor([&] { return PortOpen(port); }, 30))
        return state.SkipWithError("the relay does not listen");
    }
    Rovers rovers(relay.out_ports, per_mount);
    if (!rovers.AllDialled()) return state.SkipWithError("rovers could not dial");
    // The relays log in on their own schedule: single frames until every rover gets one.
    std::vector<std::uint32_t> sent(static_cast<std::size_t>(mounts), 0);
    if (!pexbench::WaitFor(
            [&] {
              casters.FeedOne(sent);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return rovers.AllFlowing();
            },
            60))
      return state.SkipWithError("not every rover got the stream");
    const std::vector<std::uint32_t> base = sent;
    rovers.Rebase(base);
    const double cpu0 = relay.Cpu();
    if (casters.Feed(sent, kRelayFramesPerTick, kRelayTick, kRelaySpan) < 0)
      return state.SkipWithError("a caster's input closed");
    std::uint64_t want = 0;
    for (std::size_t m = 0; m < sent.size(); ++m)
      want += static_cast<std::uint64_t>(sent[m] - base[m]) * static_cast<std::uint64_t>(per_mount);
    // The tail drains: done when everything came or nothing moved for two seconds.
    std::uint64_t last = 0;
    auto moved = std::chrono::steady_clock::now();
    while (rovers.Frames() < want &&
           std::chrono::steady_clock::now() - moved < std::chrono::seconds(2)) {
      const std::uint64_t now = rovers.Frames();
      if (now != last) moved = std::chrono::steady_clock::now();
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu = relay.Cpu() - cpu0;
    const std::uint64_t got = rovers.Frames();
    const double gb = static_cast<double>(got * kFrame) / 1e9;
    state.counters["cpu_s_per_GB"] = gb > 0 ? cpu / gb : 0;
    state.counters["MB_delivered"] = gb * 1e3;
    state.counters["lost_frames"] = static_cast<double>(want - std::min(want, got));
    state.counters["gaps"] = static_cast<double>(rovers.Gaps());
    state.counters["p99_us"] = rovers.P99Us();
    state.counters["rss_MB"] = relay.Rss();
  }
}
BENCHMARK(BM_NtripRelay)
    ->ArgNames({"str2str", "mounts", "rovers"})
    ->Args({0, 1, 30})
    ->Args({1, 1, 30})
    ->Args({0, 20, 10})
    ->Args({1, 20, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
