// The TCP relay: one raw stream in (a raw TCP client object dialling the benchmark's load
// generator), fanned out by a raw TCP server object to N loopback peers. Throughput with the
// loss counted, beside str2str relaying the same stream in the same run; and many idle-ish
// peers at 1.5 kB/s each with CPU, RSS per peer and source-to-peer latency.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "sp/mqttv5/broker_bench_util.h"
#include "sp/natstcpclient/sp_tcp_client.h"
// The loopback sockets of the tests, shared rather than written twice.
#include "../../../tests/sp/natstcpclient/tcp_peer.h"
#include "sp/natstcpserver/sp_tcp_server.h"

extern char** environ;

namespace {

using sp::tcptest::Listener;
using sp::tcptest::Sock;

void RaiseFileLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

double RssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A non-blocking dial that gives up after `limit`: a relay that stops accepting leaves the
// kernel's accept queue full, and a blocking connect would wait for minutes.
Sock DialWithin(int port, std::chrono::milliseconds limit) {
  Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
  if (errno != EINPROGRESS) return Sock();
  pollfd p{s.fd(), POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof(err);
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    return Sock();
  return s;
}

// N peers dialled to a port, read by two epoll threads that count bytes per peer and, for
// streams of stamped messages of `msg` bytes, measure the age of each message start.
class Sinks {
 public:
  Sinks(int port, int n, std::size_t msg) : msg_(msg), got_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      // Once the relay stops accepting, the peers left stay empty: their bytes count as lost.
      const bool refused = i > 0 && !socks_.back().ok();
      socks_.push_back(refused ? Sock() : DialWithin(port, std::chrono::seconds(2)));
    }
    for (int t = 0; t < 2; ++t)
      threads_.emplace_back([this, t, n] { Run(t, n); });
  }
  ~Sinks() {
    stop_ = true;
    for (std::thread& th : threads_)
      th.join();
  }
  std::int64_t Min() const {
    std::int64_t m = INT64_MAX;
    for (const auto& g : got_)
      m = std::min<std::int64_t>(m, g.load());
    return m;
  }
  std::int64_t Sum() const {
    std::int64_t s = 0;
    for (const auto& g : got_)
      s += g.load();
    return s;
  }
  double CpuSeconds() const { return cpu_[0].load() + cpu_[1].load(); }
  pexbench::Latencies& Lat() { return lat_; }

 private:
  void Run(int t, int n) {
    const int ep = ::epoll_create1(0);
    for (int i = t; i < n; i += 2) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = static_cast<std::uint32_t>(i);
      if (!socks_[static_cast<std::size_t>(i)].ok()) continue;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, socks_[static_cast<std::size_t>(i)].fd(), &e);
    }
    std::vector<std::uint8_t> buf(1 << 16);
    std::vector<epoll_event> evs(256);
    while (!stop_) {
      const int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int j = 0; j < k; ++j) {
        const std::uint32_t i = evs[static_cast<std::size_t>(j)].data.u32;
        for (;;) {
          const ssize_t r = ::recv(socks_[i].fd(), buf.data(), buf.size(), 0);
          if (r <= 0) break;
          const std::int64_t at = got_[i].load();
          if (msg_ > 0) Stamps(at, buf.data(), static_cast<std::size_t>(r));
          got_[i].store(at + r);
        }
      }
      cpu_[t].store(ThreadCpuSeconds());
    }
    ::close(ep);
  }
  // The stamp of every message that starts, whole, in this read.
  void Stamps(std::int64_t at, const std::uint8_t* p, std::size_t n) {
    const std::int64_t now = pexbench::MonoNs();
    std::size_t first =
        static_cast<std::size_t>((msg_ - static_cast<std::size_t>(at) % msg_) % msg_);
    for (std::size_t off = first; off + 8 <= n; off += msg_) {
      std::int64_t sent = 0;
      std::memcpy(&sent, p + off, 8);
      lat_.Add(now - sent);
    }
  }

  const std::size_t msg_;
  std::vector<Sock> socks_;
  std::vector<std::atomic<std::int64_t>> got_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_[2] = {0, 0};
  pexbench::Latencies lat_;
};

// Our relay: a raw client object dialling the generator, its DATA published on a raw server.
struct OurRelay {
  OurRelay(const std::string& src, int out_port)
      : in(std::make_shared<sp::natstcpclient::SpTcpClient>("addr=" + src + "&copybuf=0")),
        out(std::make_shared<sp::natstcpserver::SpTcpServer>("addr=127.0.0.1:" +
                                                             std::to_string(out_port))) {
    in->Sub("relay", "DATA",
            [o = out.get()](std::string_view, std::string_view, const ostrel::Args& a) {
              (void)o->Pub("", 0, {a[1]});
              return true;
            });
    (void)out->CheckStart();
    pexbench::WaitFor([&] { return !out->Server()->ListenAddr().empty(); });
    (void)in->CheckStart();
  }
  ~OurRelay() {
    (void)in->Close();
    (void)out->Close();
  }
  // Every peer counted online and on the fan-out: a peer is counted before it subscribes,
  // so a publication between the two misses it.
  bool Ready(int peers) const {
    return out->OnlineN() == peers &&
           out->Router().GetTopicSubCount(sp::natstcpserver::kTopicDispAll) == peers;
  }
  std::shared_ptr<sp::natstcpclient::SpTcpClient> in;
  std::shared_ptr<sp::natstcpserver::SpTcpServer> out;
};

// str2str relaying the generator's stream to its own TCP server.
struct Str2StrRelay {
  Str2StrRelay(const std::string& src, int out_port) {
    std::vector<std::string> args = {"str2str", "-in", "tcpcli://" + src, "-out",
                                     "tcpsvr://:" + std::to_string(out_port)};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "str2str", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Str2StrRelay() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  pid_t pid = -1;
};

// Dials until the relay's server takes connections.
int WaitPort(int port) {
  pexbench::WaitFor([&] { return sp::tcptest::Dial(port).ok(); }, 30);
  return port;
}

// Arguments: relay (0 ours, 1 str2str), peers, the source's rate in MB/s. Two seconds of the
// stream (at most 64 MiB) sent in 64 KiB writes paced to the rate.
void BM_RelayThroughput(benchmark::State& state) {
  RaiseFileLimit();
  const bool ours = state.range(0) == 0;
  const int peers = static_cast<int>(state.range(1));
  const double rate = static_cast<double>(state.range(2)) * 1e6;
  constexpr std::int64_t kBlock = 64 << 10;
  // Whole blocks, so every byte sent is counted.
  const std::int64_t total =
      (std::min<std::int64_t>(static_cast<std::int64_t>(rate * 2), 64 << 20) + kBlock - 1) /
      kBlock * kBlock;
  double lost = 0, delivered = 0, seconds = 0;
  for (auto _ : state) {
    Listener gen;
    const int out_port = sp::tcptest::FreePort();
    std::unique_ptr<OurRelay> our;
    std::unique_ptr<Str2StrRelay> theirs;
    if (ours) {
      our = std::make_unique<OurRelay>(gen.addr(), out_port);
    } else {
      theirs = std::make_unique<Str2StrRelay>(gen.addr(), out_port);
    }
    Sock src = gen.Accept();
    if (!ours) WaitPort(out_port);
    Sinks sinks(out_port, peers, 0);
    if (ours) pexbench::WaitFor([&] { return our->Ready(peers); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let str2str take them all
    const std::string block(kBlock, 'r');
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t sent = 0; sent < total; sent += static_cast<std::int64_t>(block.size())) {
      std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                             static_cast<double>(sent) / rate * 1e9)));
      src.Send(block);
    }
    // Done when every peer has it all, or nothing moved for two seconds.
    std::int64_t last = -1;
    auto moved = std::chrono::steady_clock::now();
    while (sinks.Min() < total) {
      const std::int64_t s = sinks.Sum();
      if (s != last) {
        last = s;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > std::chrono::seconds(2)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double secs = std::chrono::duration<double>(moved - t0).count();
    state.SetIterationTime(secs);
    seconds += secs;
    delivered += static_cast<double>(sinks.Sum());
    lost += static_cast<double>(total * peers - sinks.Sum());
  }
  state.counters["MB_per_s_delivered"] = delivered / 1e6 / seconds;
  state.counters["lost_bytes"] = lost / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RelayThroughput)
    ->ArgNames({"str2str", "peers", "MBps"})
    ->ArgsProduct({{0, 1}, {1}, {50, 100, 200}})
    ->ArgsProduct({{0, 1}, {100}, {1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Arguments: peers. One stamped 150-byte message every 100 ms (1.5 kB/s to each peer) for
// ten seconds through our relay.
void BM_RelayIdlePeers(benchmark::State& state) {
  RaiseFileLimit();
  const int peers = static_cast<int>(state.range(0));
  constexpr std::size_t kMsg = 150;
  for (auto _ : state) {
    Listener gen;
    const int out_port = sp::tcptest::FreePort();
    const double rss0 = RssBytes();
    OurRelay relay(gen.addr(), out_port);
    Sock src = gen.Accept();
    Sinks sinks(out_port, peers, kMsg);
    if (!pexbench::WaitFor([&] { return relay.Ready(peers); }, 120)) {
      state.SkipWithError("the peers did not all come online");
      break;
    }
    const auto send = [&] {
      ostrel::Bytes m = pexbench::StampedPayload(kMsg);
      src.Send(std::string(m.view()));
    };
    send();
    if (!pexbench::WaitFor([&] { return sinks.Min() >= static_cast<std::int64_t>(kMsg); }, 60)) {
      state.SkipWithError("the first message did not reach every peer");
      break;
    }
    const double rss_per_peer = (RssBytes() - rss0) / peers;
    sinks.Lat().Clear();
    const double cpu0 = ProcessCpuSeconds() - sinks.CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kTicks = 100;
    for (int i = 1; i <= kTicks; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * i));
      send();
    }
    pexbench::WaitFor([&] { return sinks.Min() >= static_cast<std::int64_t>(kMsg * (kTicks + 1)); },
                      60);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - sinks.CpuSeconds() - cpu0;
    state.SetIterationTime(wall);
    state.counters["relay_cores"] = cpu / wall;
    state.counters["rss_B_per_peer"] = rss_per_peer;
    state.counters["p50_us"] = sinks.Lat().PercentileUs(0.5);
    state.counters["p99_us"] = sinks.Lat().PercentileUs(0.99);
    state.counters["lost_bytes"] =
        static_cast<double>(static_cast<std::int64_t>(kMsg * (kTicks + 1)) * peers - sinks.Sum());
  }
}
BENCHMARK(BM_RelayIdlePeers)
    ->ArgNames({"peers"})
    ->Arg(1000)
    ->Arg(9900)  // two descriptors a peer: 10,000 is over the 20,000 open files allowed here
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
