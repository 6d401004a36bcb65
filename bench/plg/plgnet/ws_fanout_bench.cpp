// Fan-out through the WebSocket server plug-ins: one publisher, 1,000 subscribers of one topic,
// through "net.ws.serv.v2023", "net.ws.service" and "net.ws.serv", beside the sockets layer's
// topic service registered bare on the same console listener (the anchor). The clients are a
// load role in a process of their own on cores 2 and 3; run pinned (taskset -c 0,1).
// Counters: deliveries/s, p50 and p99 latency (publish to receipt, ms), and the server's RSS
// per connection once all are subscribed (KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/wrapper/supervalue.h"
#include "common/load_role.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/logger.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/register.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/register.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kSubscribers = 1000;
constexpr int kMessages = 1000;
constexpr int kWindow = 8;  // messages in flight
const char* kSubscribe = R"({"__topic":"/cmd","cmd":"subscribe","channels":"bench"})";

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The integer after "key" in a JSON text, blanks and the colon skipped; -1 without the key.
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

// --- the load role: subscribers and a publisher. The publish replies of the topic service
// plug-in (a few dozen bytes each) stay unread in the publisher's socket buffers.

struct Peer {
  explicit Peer(asio::io_context& ioc) : s(ioc) {}
  ws::stream<beast::tcp_stream> s;
  beast::flat_buffer buf;
  std::vector<std::uint32_t> latency_us;
};

int FanoutRole(const std::vector<std::string>& a) {
  const std::string host = a[0], port = a[1], path = a[2];
  const int n = std::stoi(a[3]), k = std::stoi(a[4]), window = std::stoi(a[5]);
  asio::io_context ioc;
  auto eps = tcp::resolver(ioc).resolve(host, port);
  const std::string origin = "http://" + host + ":" + port;
  auto open = [&](Peer& p) {
    beast::get_lowest_layer(p.s).connect(eps);
    p.s.set_option(ws::stream_base::decorator(
        [&](ws::request_type& req) { req.set(beast::http::field::origin, origin); }));
    p.s.handshake(host + ":" + port, path);
  };
  std::vector<std::unique_ptr<Peer>> subs;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<Peer>(ioc);
    open(*p);
    p->s.write(asio::buffer(std::string_view(kSubscribe)));
    p->s.read(p->buf);
    p->buf.clear();
    p->latency_us.reserve(k);
    subs.push_back(std::move(p));
  }
  Peer pub(ioc);
  open(pub);
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the server's RSS is read now

  std::vector<std::atomic<int>> got(k);
  std::atomic<std::int64_t> done{0};
  std::function<void(Peer*)> read = [&](Peer* p) {
    p->s.async_read(p->buf, [&, p](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::int64_t now = NowNs();
      auto data = p->buf.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      const std::int64_t seq = FieldInt(text, "\"seq\"");
      const std::int64_t t = FieldInt(text, "\"t\"");
      p->buf.clear();
      if (seq >= 0 && seq < k) {
        p->latency_us.push_back(static_cast<std::uint32_t>((now - t) / 1000));
        got[seq]++;
        done++;
      }
      read(p);
    });
  };
  for (auto& p : subs)
    read(p.get());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { ioc.run(); });
  const std::string pad(200, 'x');
  const std::int64_t start = NowNs();
  for (int seq = 0; seq < k; ++seq) {
    while (seq >= window && got[seq - window].load() < n)
      std::this_thread::yield();
    std::string msg = R"({"__topic":"bench","seq":)" + std::to_string(seq) + R"(,"t":)" +
                      std::to_string(NowNs()) + R"(,"pad":")" + pad + "\"}";
    pub.s.write(asio::buffer(msg));
  }
  while (done.load() < static_cast<std::int64_t>(n) * k)
    std::this_thread::yield();
  const double secs = static_cast<double>(NowNs() - start) / 1e9;
  ioc.stop();
  for (auto& t : threads)
    t.join();
  std::vector<std::uint32_t> all;
  for (auto& p : subs)
    all.insert(all.end(), p->latency_us.begin(), p->latency_us.end());
  std::sort(all.begin(), all.end());
  std::printf("result %.0f %.3f %.3f\n", static_cast<double>(all.size()) / secs,
              all[all.size() / 2] / 1000.0, all[all.size() * 99 / 100] / 1000.0);
  std::fflush(stdout);
  return 0;
}

const bool kFanoutRole = pexbench::RegisterLoadRole("ws-plugin-fanout", FanoutRole);

// --- the servers: one console listener, the bare topic service and the three plug-ins ---

// Drops the per-connection debug lines, which would otherwise dominate the run.
class QuietLogger final : public goutils::utils::ILogger {
 public:
  void Close() override {}
  bool LevelEnabled(goutils::utils::LogLevel level) const override {
    return level > goutils::utils::kLogInfo;
  }
  void Log(const goutils::utils::LogCall& call) override { plain_.Log(call); }

 private:
  goutils::utils::DefaultLogger plain_;
};

class Servers {
 public:
  Servers() {
    goutils::utils::SetLogger(std::make_shared<QuietLogger>());
    plg::plgbase::RegisterPlgBase();
    plg::plgnet::RegisterPlgNet();
    ctrl_ = std::make_shared<plg::plgnet::NetHttpPlgCtrl>("bench");
    ctrl_->OnCreate();
    Configure(*ctrl_, R"({"addr":"127.0.0.1:0","auth-password":"bench-pw","ratelimit":"0/0",)"
                      R"("ratelimit-per":"0/0"})");
    while (ctrl_->ListenPort() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socket_layer_ = myproj::prjhttpws::NewWsHttpServiceHandleEx(
        [](std::string_view p, goutils::gohttp::HandlerRef h) {
          goutils::gohttp::HttpHandle(p, h);
        },
        [](std::string_view p) { goutils::gohttp::UnHandle(p); });
    (void)socket_layer_->ConfigServiceUrl("/bench/socket");
    plugs_.push_back(Make("net.ws.serv.v2023", R"({"serviceurl":"/bench/v2023"})"));
    plugs_.push_back(Make("net.ws.service", R"({"serviceurl":"/bench/service"})"));
    plugs_.push_back(Make("net.ws.serv", R"({"wsurl":"/bench/serv"})"));
  }
  int Port() const { return ctrl_->ListenPort(); }

 private:
  static void Configure(myproj::wrapper::IReloadConf& plug, std::string_view conf) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(conf);
    (void)plug.ReloadConf(*doc);
  }
  ostrel::ObjectRef Make(std::string_view type, std::string_view conf) {
    auto made = ostrel::factory::CreateInstance(type, {ostrel::Value(std::string(type))});
    ostrel::ObjectRef obj = made.value.AsObject();
    Configure(*dynamic_cast<myproj::wrapper::IReloadConf*>(obj.get()), conf);
    return obj;
  }

  std::shared_ptr<plg::plgnet::NetHttpPlgCtrl> ctrl_;
  std::shared_ptr<myproj::prjhttpws::WsHttpService> socket_layer_;
  std::vector<ostrel::ObjectRef> plugs_;
};

Servers& TheServers() {
  static auto* servers = new Servers;  // serves until the benchmark process ends
  return *servers;
}

void RunFanout(benchmark::State& state, const std::string& path) {
  const int port = TheServers().Port();
  const long rss0 = pexbench::RssKiB();
  for (auto _ : state) {
    pexbench::RoleProcess load(
        "ws-plugin-fanout", {"127.0.0.1", std::to_string(port), path, std::to_string(kSubscribers),
                             std::to_string(kMessages), std::to_string(kWindow)});
    load.WaitFor("ready");
    const long rss1 = pexbench::RssKiB();
    const std::string result = load.WaitFor("result ");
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

void BM_WsFanout_SocketLayer(benchmark::State& state) {
  RunFanout(state, "/bench/socket");
}
void BM_WsFanout_V2023(benchmark::State& state) {
  RunFanout(state, "/bench/v2023");
}
void BM_WsFanout_Service(benchmark::State& state) {
  RunFanout(state, "/bench/service");
}
void BM_WsFanout_Serv(benchmark::State& state) {
  RunFanout(state, "/bench/serv");
}

BENCHMARK(BM_WsFanout_SocketLayer)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WsFanout_V2023)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WsFanout_Service)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WsFanout_Serv)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
