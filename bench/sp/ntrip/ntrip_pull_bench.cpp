// A caster's stream pulled over NTRIP: str2str casters fed with stamped RTCM 3 frames, pulled
// by pexhost's NTRIP client connections (delivered to an in-process "DATA" subscriber) and,
// in the same run, by str2str clients relaying to a TCP sink of the benchmark, at 1 and 20
// mounts. Reports CPU seconds per GB delivered, lost frames, RSS and caster-to-receiver p99.
// Run pinned: taskset -c 0,1 build/bench/bench/gnss_bench --benchmark_filter=NtripPull
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "goutils/gnss/rtcm_frame.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/crc24q.h"
#include "ostrel/strmap.h"
#include "sp/mqttv5/broker_bench_util.h"
#include "sp/ntrip/ntrip_client.h"
#include "sp/ntrip/ntrip_client_node.h"

extern char** environ;

namespace {

using pexbench::MonoNs;

constexpr std::size_t kPayload = 500;  // frame = 3 + 2 + 500 + 3 bytes
constexpr std::size_t kFrame = kPayload + 8;
constexpr int kFramesPerTick = 4;  // per mount every 5 ms: ~400 KB/s, a pace str2str keeps
constexpr auto kTick = std::chrono::milliseconds(5);
constexpr auto kStream = std::chrono::seconds(5);

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// utime + stime of a process, seconds.
double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double RssMb(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Frames of one mount: counter and send time in the payload.
std::string Frame(std::uint32_t counter) {
  std::string data(kPayload, 'r');
  const std::int64_t now = MonoNs();
  std::memcpy(data.data(), &counter, 4);
  std::memcpy(data.data() + 4, &now, 8);
  ostrel::BytesBuilder b;
  (void)goutils::gnss::EncodeGnssRtcmAny({1029, 0, std::move(data)}, b, 0);
  const auto out = b.Bytes();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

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

struct Casters {
  std::vector<pid_t> pids;
  std::vector<int> ports, feeds, feed_fds;
  ~Casters() {
    for (int fd : feed_fds)
      if (fd >= 0) ::close(fd);
    for (pid_t p : pids)
      Stop(p);
  }
  bool Start(int n) {
    for (int i = 0; i < n; ++i) {
      const int port = FreePort(), feed = FreePort();
      pids.push_back(Spawn({"str2str", "-in", "tcpsvr://:" + std::to_string(feed), "-out",
                            "ntripc://u:p@:" + std::to_string(port) + "/MP"}));
      ports.push_back(port);
      feeds.push_back(feed);
    }
    for (int i = 0; i < n; ++i) {
      int fd = -1;
      if (!pexbench::WaitFor([&] { return (fd = Dial(feeds[i])) >= 0; }, 10)) return false;
      feed_fds.push_back(fd);
      if (!pexbench::WaitFor(
              [&] {
                const int probe = Dial(ports[i]);
                if (probe >= 0) ::close(probe);
                return probe >= 0;
              },
              10))
        return false;
    }
    return true;
  }
  // Feeds every mount for kStream at the fixed pace; the feeding thread's CPU seconds.
  double Feed(std::vector<std::uint32_t>& sent) {
    const double cpu0 = ThreadCpu();
    const auto end = std::chrono::steady_clock::now() + kStream;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t m = 0; m < feed_fds.size(); ++m) {
        std::string block;
        for (int k = 0; k < kFramesPerTick; ++k)
          block += Frame(++sent[m]);
        if (::send(feed_fds[m], block.data(), block.size(), MSG_NOSIGNAL) < 0) return -1;
      }
      next += kTick;
      std::this_thread::sleep_until(next);
    }
    return ThreadCpu() - cpu0;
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
    const double feeder = casters.Feed(sent);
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
    (void)casters.Feed(sent);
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
