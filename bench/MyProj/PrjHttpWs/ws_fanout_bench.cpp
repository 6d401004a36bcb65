// Fan-out through the WebSocket topic service: one publisher, 500 subscribers of one topic,
// beside a minimal raw-Asio broadcast server of this benchmark on the same network runtime.
// The clients are a load role in a process of their own on cores 2 and 3. Run pinned
// (taskset -c 0,1). Counters: deliveries/s, p50 and p99 latency (publish to receipt, ms) and
// the server's RSS per connection once all are subscribed and idle (KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "common/load_role.h"
#include "goutils/dnet/asio_runtime.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "goutils/utils/logger.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kSubscribers = 500;
constexpr int kMessages = 2000;
constexpr int kWindow = 8;  // messages in flight
const char* kSubscribe = R"({"__topic":"/cmd","cmd":"subscribe","channels":"bench"})";

std::int64_t FanoutNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The integer after "key": in a JSON text, blanks allowed.
std::int64_t FieldInt(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == ':'))
    ++at;
  std::int64_t v = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    v = v * 10 + (text[at++] - '0');
  return v;
}

// --- the load role: subscribers and the publisher ---

struct Subscriber {
  explicit Subscriber(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
  ws::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::vector<std::uint32_t> latency_us;
};

int WsFanoutRole(const std::vector<std::string>& a) {
  const std::string host = a[0], port = a[1], path = a[2];
  const int n = std::stoi(a[3]), k = std::stoi(a[4]), window = std::stoi(a[5]);
  asio::io_context ioc;
  auto eps = tcp::resolver(ioc).resolve(host, port);
  std::string origin = "http://" + host + ":" + port;
  auto handshake = [&](auto& s) {
    beast::get_lowest_layer(s).connect(eps);
    s.set_option(ws::stream_base::decorator(
        [&](ws::request_type& req) { req.set(beast::http::field::origin, origin); }));
    s.handshake(host + ":" + port, path);
  };
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<Subscriber>(ioc);
    handshake(s->ws);
    s->ws.write(asio::buffer(std::string_view(kSubscribe)));
    s->ws.read(s->buf);
    s->buf.clear();
    s->latency_us.reserve(k);
    subs.push_back(std::move(s));
  }
  ws::stream<beast::tcp_stream> pub(ioc);
  handshake(pub);
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the server's RSS is read now

  std::vector<std::atomic<int>> got(k);
  std::atomic<std::int64_t> done{0};
  std::function<void(Subscriber*)> read = [&](Subscriber* s) {
    s->ws.async_read(s->buf, [&, s](beast::error_code ec, std::size_t) {
      if (ec) return;
      std::int64_t now = FanoutNowNs();
      auto data = s->buf.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      std::int64_t seq = FieldInt(text, "\"seq\"");
      std::int64_t t = FieldInt(text, "\"t\"");
      s->buf.clear();
      if (seq >= 0 && seq < k) {
        s->latency_us.push_back(static_cast<std::uint32_t>((now - t) / 1000));
        got[seq]++;
        done++;
      }
      read(s);
    });
  };
  for (auto& s : subs)
    read(s.get());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { ioc.run(); });
  std::string pad(200, 'x');
  std::int64_t start = FanoutNowNs();
  for (int seq = 0; seq < k; ++seq) {
    while (seq >= window && got[seq - window].load() < n)
      std::this_thread::yield();
    std::string msg = R"({"__topic":"bench","seq":)" + std::to_string(seq) + R"(,"t":)" +
                      std::to_string(FanoutNowNs()) + R"(,"pad":")" + pad + "\"}";
    pub.write(asio::buffer(msg));
  }
  while (done.load() < static_cast<std::int64_t>(n) * k)
    std::this_thread::yield();
  double secs = static_cast<double>(FanoutNowNs() - start) / 1e9;
  ioc.stop();
  for (auto& t : threads)
    t.join();
  std::vector<std::uint32_t> all;
  for (auto& s : subs)
    all.insert(all.end(), s->latency_us.begin(), s->latency_us.end());
  std::sort(all.begin(), all.end());
  std::printf("result %.0f %.3f %.3f\n", static_cast<double>(all.size()) / secs,
              all[all.size() / 2] / 1000.0, all[all.size() * 99 / 100] / 1000.0);
  std::fflush(stdout);
  return 0;
}

const bool kWsFanoutRole = pexbench::RegisterLoadRole("ws-fanout", WsFanoutRole);

// --- the raw-Asio broadcast server ---

class RawBroadcast {
 public:
  RawBroadcast() : acceptor_(asio::make_strand(goutils::dnet::IoContext())) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    Accept();
  }
  int Port() const { return port_; }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, RawBroadcast* o) : ws(std::move(s)), owner(o) {}
    ws::stream<beast::tcp_stream> ws;
    RawBroadcast* owner;
    beast::flat_buffer buf;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;

    void Read() {
      ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->owner->Leave(self);
        auto data = self->buf.cdata();
        auto msg =
            std::make_shared<const std::string>(static_cast<const char*>(data.data()), data.size());
        self->buf.clear();
        if (msg->find("\"/cmd\"") != std::string::npos) {
          self->owner->Join(self);
          self->Send(std::make_shared<const std::string>(R"({"code":0})"));
        } else {
          self->owner->Broadcast(msg);
        }
        self->Read();
      });
    }
    void Send(std::shared_ptr<const std::string> msg) {
      asio::post(ws.get_executor(), [self = shared_from_this(), msg] {
        self->queue.push_back(msg);
        self->Kick();
      });
    }
    void Kick() {
      if (writing || queue.empty()) return;
      writing = true;
      ws.text(true);
      ws.async_write(asio::buffer(*queue.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->queue.pop_front();
                       self->writing = false;
                       if (!ec) self->Kick();
                     });
    }
  };

  void Accept() {
    acceptor_.async_accept(asio::make_strand(goutils::dnet::IoContext()),
                           [this](beast::error_code ec, tcp::socket s) {
                             if (ec) return;
                             auto c = std::make_shared<Conn>(std::move(s), this);
                             c->ws.async_accept([c](beast::error_code ec) {
                               if (!ec) c->Read();
                             });
                             Accept();
                           });
  }
  void Join(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    subs_.push_back(c);
  }
  void Leave(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), c), subs_.end());
  }
  void Broadcast(const std::shared_ptr<const std::string>& msg) {
    std::vector<std::shared_ptr<Conn>> subs;
    {
      std::lock_guard lock(mu_);
      subs = subs_;
    }
    for (auto& c : subs)
      c->Send(msg);
  }

  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> subs_;
};

// --- the topic service on our HTTP server ---

// Drops the per-connection debug lines, which would otherwise dominate the run.
class QuietLogger final : public goutils::utils::ILogger {
 public:
  void Close() override {}
  bool LevelEnabled(goutils::utils::LogLevel level) const override {
    return level > goutils::utils::kLogDebug;
  }
  void Log(const goutils::utils::LogCall& call) override { plain_.Log(call); }

 private:
  goutils::utils::DefaultLogger plain_;
};

class TopicServer {
 public:
  TopicServer() : serv_(goutils::gohttp::NewGoHttpServ("127.0.0.1:0")) {
    goutils::utils::SetLogger(std::make_shared<QuietLogger>());
    auto std_mux = std::make_shared<goutils::gohttp::StdServeMux>();
    mux_ = goutils::gohttp::NewGoHttpServeMux("/", *std_mux);
    svc_ = myproj::prjhttpws::NewWsHttpServiceHandleEx(
        [this](std::string_view p, goutils::gohttp::HandlerRef h) { mux_->RegisterHandler(p, h); },
        [this](std::string_view p) { mux_->UnRegisterHandleFunc(p); });
    (void)svc_->ConfigServiceUrl("/ws");
    std_mux_ = std_mux;
    serv_->Handler = std_mux;
    std::promise<int> port;
    serv_->OnListenSucc = [&](const goutils::gohttp::Listener& l) { port.set_value(l.port); };
    thread_ = std::thread([this] { (void)serv_->ServeHttp("tcp4"); });
    port_ = port.get_future().get();
  }
  ~TopicServer() {
    svc_->Close();
    serv_->Close();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<goutils::gohttp::GoHttpServ> serv_;
  std::shared_ptr<goutils::gohttp::StdServeMux> std_mux_;
  std::shared_ptr<goutils::gohttp::GoHttpServeMux> mux_;
  std::shared_ptr<myproj::prjhttpws::WsHttpService> svc_;
  std::thread thread_;
  int port_ = 0;
};

void RunFanout(benchmark::State& state, int port, const std::string& path) {
  long rss0 = pexbench::RssKiB();
  for (auto _ : state) {
    pexbench::RoleProcess load(
        "ws-fanout", {"127.0.0.1", std::to_string(port), path, std::to_string(kSubscribers),
                      std::to_string(kMessages), std::to_string(kWindow)});
    load.WaitFor("ready");
    long rss1 = pexbench::RssKiB();
    std::string result = load.WaitFor("result ");
    double rate = 0, p50 = 0, p99 = 0;
    if (std::sscanf(result.c_str(), "%lf %lf %lf", &rate, &p50, &p99) != 3) {
      state.SkipWithError("the load role failed");
      return;
    }
    state.counters["deliveries_per_s"] = rate;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["rss_kib_per_conn"] =
        static_cast<double>(rss1 - rss0) / static_cast<double>(kSubscribers + 1);
  }
}

void BM_WsFanout_TopicService(benchmark::State& state) {
  static TopicServer s;
  RunFanout(state, s.Port(), "/ws");
}

void BM_WsFanout_RawAsio(benchmark::State& state) {
  static RawBroadcast s;
  RunFanout(state, s.Port(), "/");
}

BENCHMARK(BM_WsFanout_TopicService)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WsFanout_RawAsio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
