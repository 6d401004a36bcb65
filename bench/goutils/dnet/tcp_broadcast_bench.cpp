// Broadcast through the TCP server's queued sends: Send2All of 1 KB blocks at 10 Hz to 1,000
// clients while a 10 MB/s stream goes to 100 other clients, beside a minimal raw-Asio
// broadcast server of this benchmark on the same network runtime; and the server's RSS per
// idle connection. The clients are load roles in processes of their own on cores 2 and 3.
// Run pinned (taskset -c 0,1). Latency is from the send call to the block's receipt.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/load_role.h"
#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/tcp_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSmallClients = 1000;
constexpr int kSmallBlock = 1024;
constexpr int kStreamClients = 100;
constexpr int kStreamBlock = 10 * 1024;  // every millisecond: 10 MB/s
constexpr int kSeconds = 5;
constexpr int kIdleClients = 2000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// --- the load role: clients that read blocks stamped with their send time ---

struct Reader {
  explicit Reader(asio::io_context& ioc) : sock(ioc), buf(64 * 1024) {}
  tcp::socket sock;
  std::vector<char> buf;
  std::size_t in_block = 0;  // bytes of the current block seen
  char stamp[8];
  std::vector<std::uint32_t> latency_us;
  std::uint64_t bytes = 0;
};

// args: port clients block-size seconds (0: connect, report ready and stay idle)
int TcpRecvRole(const std::vector<std::string>& a) {
  const int port = std::stoi(a[0]), n = std::stoi(a[1]), block = std::stoi(a[2]);
  const int seconds = std::stoi(a[3]);
  asio::io_context ioc;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Reader>(ioc);
    r->sock.connect(ep);
    readers.push_back(std::move(r));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every accept is through
  std::printf("ready\n");
  std::fflush(stdout);
  if (seconds == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  std::int64_t start = NowNs() + 500'000'000;
  std::int64_t end = start + static_cast<std::int64_t>(seconds) * 1'000'000'000;
  std::function<void(Reader*)> read = [&](Reader* r) {
    r->sock.async_read_some(
        asio::buffer(r->buf), [&, r](boost::system::error_code ec, std::size_t got) {
          if (ec) return;
          std::int64_t now = NowNs();
          for (std::size_t i = 0; i < got;) {
            std::size_t take = std::min(got - i, static_cast<std::size_t>(block) - r->in_block);
            for (std::size_t j = 0; j < take && r->in_block + j < 8; ++j)
              r->stamp[r->in_block + j] = r->buf[i + j];
            r->in_block += take;
            i += take;
            if (r->in_block == static_cast<std::size_t>(block)) {
              r->in_block = 0;
              std::int64_t t;
              std::memcpy(&t, r->stamp, 8);
              if (t >= start && t < end) {
                r->latency_us.push_back(static_cast<std::uint32_t>((now - t) / 1000));
                r->bytes += static_cast<std::uint64_t>(block);
              }
            }
          }
          read(r);
        });
  };
  for (auto& r : readers)
    read(r.get());
  std::thread t1([&] { ioc.run(); });
  std::thread t2([&] { ioc.run(); });
  // A reader whose last block came before the end would wait for ever: stop at the end.
  std::this_thread::sleep_for(std::chrono::nanoseconds(end + 1'000'000'000 - NowNs()));
  ioc.stop();
  t1.join();
  t2.join();
  std::vector<std::uint32_t> all;
  std::uint64_t bytes = 0;
  for (auto& r : readers) {
    all.insert(all.end(), r->latency_us.begin(), r->latency_us.end());
    bytes += r->bytes;
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) all.push_back(0);
  std::printf("result %.3f %.3f %.3f\n",
              static_cast<double>(bytes) / seconds / n / (1024.0 * 1024.0),
              all[all.size() / 2] / 1000.0, all[all.size() * 99 / 100] / 1000.0);
  std::fflush(stdout);
  return 0;
}

const bool kTcpRecvRole = pexbench::RegisterLoadRole("tcp-recv", TcpRecvRole);

// --- the two kinds of server behind one broadcast call ---

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual int Port() const = 0;
  virtual void Broadcast(const std::string& block) = 0;
};

class OurServer final : public Broadcaster {
 public:
  explicit OurServer(std::int64_t queue_bytes) : s_(goutils::dnet::NewTcpServerEx("bench")) {
    s_->UseQueueSend = true;
    s_->ConfigMaxSendingQueueSize(queue_bytes);
    (void)s_->SetAddress("127.0.0.1:0");
    s_->Start();
    while (s_->ListenPort() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OurServer() override { s_->Stop(); }
  int Port() const override { return s_->ListenPort(); }
  void Broadcast(const std::string& block) override { (void)s_->Send2All(block); }

 private:
  std::shared_ptr<goutils::dnet::TcpServer> s_;
};

// One strand per connection, the block shared by every connection's write queue.
class RawServer final : public Broadcaster {
 public:
  RawServer() : acceptor_(asio::make_strand(goutils::dnet::IoContext())) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    Accept();
  }
  int Port() const override { return port_; }
  void Broadcast(const std::string& block) override {
    auto shared = std::make_shared<const std::string>(block);
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      c->Send(shared);
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
    void Send(std::shared_ptr<const std::string> b) {
      asio::post(sock.get_executor(), [self = shared_from_this(), b] {
        self->queue.push_back(b);
        self->Kick();
      });
    }
    void Kick() {
      if (writing || queue.empty()) return;
      writing = true;
      asio::async_write(sock, asio::buffer(*queue.front()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->queue.pop_front();
                          self->writing = false;
                          if (!ec) self->Kick();
                        });
    }
  };
  void Accept() {
    acceptor_.async_accept(asio::make_strand(goutils::dnet::IoContext()),
                           [this](boost::system::error_code ec, tcp::socket s) {
                             if (ec) return;
                             {
                               std::lock_guard lock(mu_);
                               conns_.push_back(std::make_shared<Conn>(std::move(s)));
                             }
                             Accept();
                           });
  }
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

std::string Stamped(int size) {
  std::string b(static_cast<std::size_t>(size), 'x');
  std::int64_t t = NowNs();
  std::memcpy(b.data(), &t, 8);
  return b;
}

void RunBroadcast(benchmark::State& state, Broadcaster& small, Broadcaster& stream) {
  for (auto _ : state) {
    pexbench::RoleProcess small_load("tcp-recv",
                                     {std::to_string(small.Port()), std::to_string(kSmallClients),
                                      std::to_string(kSmallBlock), std::to_string(kSeconds)});
    pexbench::RoleProcess stream_load(
        "tcp-recv", {std::to_string(stream.Port()), std::to_string(kStreamClients),
                     std::to_string(kStreamBlock), std::to_string(kSeconds)});
    small_load.WaitFor("ready");
    stream_load.WaitFor("ready");
    // Both loads measure the same window; send a little past its end.
    auto t0 = Clock::now();
    auto stop = t0 + std::chrono::seconds(kSeconds) + std::chrono::milliseconds(1500);
    auto next_small = t0;
    for (auto next = t0; next < stop; next += std::chrono::milliseconds(1)) {
      std::this_thread::sleep_until(next);
      if (Clock::now() >= next_small) {
        small.Broadcast(Stamped(kSmallBlock));
        next_small += std::chrono::milliseconds(100);
      }
      stream.Broadcast(Stamped(kStreamBlock));
    }
    double mbps = 0, p50 = 0, p99 = 0, smbps = 0, sp50 = 0, sp99 = 0;
    std::string a = small_load.WaitFor("result ");
    std::string b = stream_load.WaitFor("result ");
    if (std::sscanf(a.c_str(), "%lf %lf %lf", &mbps, &p50, &p99) != 3 ||
        std::sscanf(b.c_str(), "%lf %lf %lf", &smbps, &sp50, &sp99) != 3) {
      state.SkipWithError("a load role failed");
      return;
    }
    state.counters["small_p50_ms"] = p50;
    state.counters["small_p99_ms"] = p99;
    state.counters["stream_mib_s_per_client"] = smbps;
    state.counters["stream_p99_ms"] = sp99;
  }
}

void BM_TcpBroadcast_TcpServer(benchmark::State& state) {
  static OurServer small(102400);
  static OurServer stream(4 << 20);
  RunBroadcast(state, small, stream);
}

void BM_TcpBroadcast_RawAsio(benchmark::State& state) {
  static RawServer small;
  static RawServer stream;
  RunBroadcast(state, small, stream);
}

// The server's RSS per connection with kIdleClients connections open and silent.
template <class Server>
void IdleRss(benchmark::State& state, Server& s) {
  long rss0 = pexbench::RssKiB();
  for (auto _ : state) {
    pexbench::RoleProcess load("tcp-recv",
                               {std::to_string(s.Port()), std::to_string(kIdleClients), "1", "0"});
    load.WaitFor("ready");
    state.counters["rss_kib_per_conn"] =
        static_cast<double>(pexbench::RssKiB() - rss0) / kIdleClients;
  }
}

void BM_TcpIdleRss_TcpServer(benchmark::State& state) {
  static OurServer s(102400);
  IdleRss(state, s);
}

void BM_TcpIdleRss_RawAsio(benchmark::State& state) {
  static RawServer s;
  IdleRss(state, s);
}

BENCHMARK(BM_TcpBroadcast_TcpServer)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpBroadcast_RawAsio)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpIdleRss_TcpServer)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpIdleRss_RawAsio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
