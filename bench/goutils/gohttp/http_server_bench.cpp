// Load on the HTTP server with wrk: a small JSON reply through the serve mux and a 1 MB
// file through the file service, each beside a bare Beast server of this benchmark that
// answers the same bytes on the same network runtime. Run pinned (taskset -c 0,1); wrk runs
// on the next two cores. Counters: requests/s, p99 latency (ms), the server's CPU time per
// request (µs: the ratio that holds when wrk's cores are shared) and the process's RSS. A
// third small-reply case is the bare server with a hop to the handler pool and back added.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/net_runtime.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "goutils/httpfs/file_handler.h"
#include "ostrel/gotask/task_pool.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

const std::string kJson = R"({"code":0,"msg":"ok"})";

std::string FilePath() {
  static const std::string path = [] {
    std::string dir = std::filesystem::temp_directory_path() / "pex_http_bench";
    std::filesystem::create_directories(dir);
    std::string file = dir + "/file.bin";
    std::ofstream out(file, std::ios::binary);
    std::string block(1024, 'x');
    for (int i = 0; i < 1024; ++i)
      out << block;
    return dir;
  }();
  return path;
}

// The bare server: one strand per connection, a string body for the JSON reply and a file
// body for the file, keep-alive.
class BareConn : public std::enable_shared_from_this<BareConn> {
 public:
  explicit BareConn(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    bhttp::async_read(
        stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (self->req_.target() != "/json-hop") return self->Reply();
          // The same reply made on the handler pool and written back on the strand:
          // a hop there and back, and nothing else.
          (void)goutils::gohttp::HandlerExecutor().Post(  // never full here
              [self] { asio::post(self->stream_.get_executor(), [self] { self->Reply(); }); });
        });
  }

 private:
  void Reply() {
    bool keep = req_.keep_alive();
    if (req_.target() == "/json" || req_.target() == "/json-hop") {
      auto res =
          std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, 11, kJson);
      res->set(bhttp::field::content_type, "application/json");
      res->keep_alive(keep);
      res->prepare_payload();
      bhttp::async_write(stream_, *res,
                         [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                           if (!ec && keep) self->Read();
                         });
      return;
    }
    bhttp::file_body::value_type body;
    beast::error_code ec;
    body.open((FilePath() + "/file.bin").c_str(), beast::file_mode::scan, ec);
    auto res = std::make_shared<bhttp::response<bhttp::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(body)),
        std::make_tuple(bhttp::status::ok, 11));
    res->set(bhttp::field::content_type, "application/octet-stream");
    res->keep_alive(keep);
    res->prepare_payload();
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                         if (!ec && keep) self->Read();
                       });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
};

class BareServer {
 public:
  BareServer() : acceptor_(asio::make_strand(goutils::dnet::IoContext())) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    acceptor_.async_accept(asio::make_strand(goutils::dnet::IoContext()),
                           [this](beast::error_code ec, tcp::socket s) {
                             if (ec) return;
                             std::make_shared<BareConn>(std::move(s))->Read();
                             Accept();
                           });
  }
  tcp::acceptor acceptor_;
  int port_ = 0;
};

// Our server: the JSON handler through the mux, the file through the file service.
class MuxServer {
 public:
  MuxServer() : serv_(goutils::gohttp::NewGoHttpServ("127.0.0.1:0")) {
    auto std_mux = std::make_shared<goutils::gohttp::StdServeMux>();
    mux_ = goutils::gohttp::NewGoHttpServeMux("/", *std_mux);
    mux_->RegisterHandleFunc("/json",
                             [](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
                               myproj::prjhttputils::HttpRec rec(&w, &r);
                               rec.ResponseJSONValues("code", 0, "msg", "ok");
                             });
    auto files =
        goutils::httpfs::FileServer(std::make_shared<goutils::httpfs::Dir>(FilePath()), 0, nullptr);
    mux_->RegisterHandler("/files/", goutils::gohttp::StripPrefix("/files", files));
    std_mux_ = std_mux;
    serv_->Handler = std_mux;
    serv_->ReadTimeout = std::chrono::seconds(120);
    serv_->WriteTimeout = std::chrono::seconds(120);
    std::promise<int> port;
    serv_->OnListenSucc = [&](const goutils::gohttp::Listener& l) { port.set_value(l.port); };
    thread_ = std::thread([this] { (void)serv_->ServeHttp("tcp4"); });
    port_ = port.get_future().get();
  }
  ~MuxServer() {
    serv_->Close();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<goutils::gohttp::GoHttpServ> serv_;
  std::shared_ptr<goutils::gohttp::StdServeMux> std_mux_;
  std::shared_ptr<goutils::gohttp::GoHttpServeMux> mux_;
  std::thread thread_;
  int port_ = 0;
};

double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// CPU time of this process (the servers; wrk is a child), in µs.
double CpuMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

double LatencyMs(const std::string& text) {
  double v = std::stod(text);
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  return v * 1000;
}

// Runs wrk on cores 2 and 3 against the URL; sets the counters.
void RunWrk(benchmark::State& state, const std::string& url, int connections) {
  std::string cmd = "taskset -c 2,3 wrk -t2 -c" + std::to_string(connections) + " -d5s --latency " +
                    url + " 2>&1";
  std::string out;
  double cpu = 0;
  for (auto _ : state) {
    double cpu0 = CpuMicros();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
    cpu += CpuMicros() - cpu0;
  }
  auto field = [&](const std::string& key) {
    std::size_t at = out.find(key);
    if (at == std::string::npos) return std::string("0");
    at += key.size();
    while (at < out.size() && out[at] == ' ')
      ++at;
    return out.substr(at, out.find_first_of(" \n", at) - at);
  };
  state.counters["req_per_s"] = std::stod(field("Requests/sec:"));
  std::size_t done = out.find(" requests in ");
  std::size_t from = out.rfind('\n', done);
  double requests =
      done == std::string::npos ? 0 : std::stod(out.substr(from + 1, done - from - 1));
  state.counters["cpu_us_per_req"] = requests > 0 ? cpu / requests : 0;
  state.counters["p99_ms"] = LatencyMs(field(" 99%"));
  state.counters["rss_mib"] = RssMiB();
  if (auto* pool = dynamic_cast<ostrel::gotask::TaskPool*>(&goutils::gohttp::HandlerExecutor()))
    state.counters["handler_threads"] = pool->WorkNum();
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    state.SkipWithError(out.c_str());
  }
}

void BM_SmallJson_Mux(benchmark::State& state) {
  static MuxServer s;
  RunWrk(state, "http://127.0.0.1:" + std::to_string(s.Port()) + "/json", 64);
}

void BM_SmallJson_BareBeast(benchmark::State& state) {
  static BareServer s;
  RunWrk(state, "http://127.0.0.1:" + std::to_string(s.Port()) + "/json", 64);
}

void BM_SmallJson_BareBeastTwoHops(benchmark::State& state) {
  static BareServer s;
  RunWrk(state, "http://127.0.0.1:" + std::to_string(s.Port()) + "/json-hop", 64);
}

void BM_File1MB_FileService(benchmark::State& state) {
  static MuxServer s;
  RunWrk(state, "http://127.0.0.1:" + std::to_string(s.Port()) + "/files/file.bin", 16);
}

void BM_File1MB_BareBeast(benchmark::State& state) {
  static BareServer s;
  RunWrk(state, "http://127.0.0.1:" + std::to_string(s.Port()) + "/file.bin", 16);
}

BENCHMARK(BM_SmallJson_Mux)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SmallJson_BareBeast)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SmallJson_BareBeastTwoHops)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_File1MB_FileService)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_File1MB_BareBeast)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
