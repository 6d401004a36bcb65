// Load on the control console with wrk: "/echo" and a plug-in's status page through the
// shared mux with the entry hook, both rate limits and Basic authentication, beside the bare
// mux handler of the HTTP server benchmark (a small reply straight from a GoHttpServeMux).
// Run pinned (taskset -c 0,1); wrk runs on the next two cores. Counters: requests/s and p99
// latency (ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <thread>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "ostrel/base64.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/register.h"

namespace {

constexpr std::string_view kPassword = "bench-pw";

// The anchor: the HTTP server benchmark's mux server, a JSON reply from a handler on a mux
// with no entry hook.
class BareMuxServer {
 public:
  BareMuxServer() : serv_(goutils::gohttp::NewGoHttpServ("127.0.0.1:0")) {
    auto std_mux = std::make_shared<goutils::gohttp::StdServeMux>();
    mux_ = goutils::gohttp::NewGoHttpServeMux("/", *std_mux);
    mux_->RegisterHandleFunc("/json",
                             [](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
                               myproj::prjhttputils::HttpRec rec(&w, &r);
                               rec.ResponseJSONValues("code", 0, "msg", "ok");
                             });
    std_mux_ = std_mux;
    serv_->Handler = std_mux;
    serv_->ReadTimeout = std::chrono::seconds(120);
    serv_->WriteTimeout = std::chrono::seconds(120);
    std::promise<int> port;
    serv_->OnListenSucc = [&](const goutils::gohttp::Listener& l) { port.set_value(l.port); };
    thread_ = std::thread([this] { (void)serv_->ServeHttp("tcp4"); });
    port_ = port.get_future().get();
  }
  ~BareMuxServer() {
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

// A console with both limits on (never refusing at this load) and a hello plug-in.
class Console {
 public:
  Console() {
    plg::plgbase::RegisterPlgBase();
    plg::plgnet::RegisterPlgNet();
    ctrl_ = std::make_shared<plg::plgnet::NetHttpPlgCtrl>("bench");
    ctrl_->OnCreate();
    auto [conf, err] = myproj::wrapper::NewSVFromBuf(ostrel::Sprintf(
        R"({"addr":"127.0.0.1:0","auth-password":"%s","ratelimit":"100000000/100000000",)"
        R"("ratelimit-per":"100000000/100000000"})",
        kPassword));
    (void)ctrl_->ReloadConf(*conf);
    while (ctrl_->ListenPort() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)plg::plgbase::PlgCheckReloadFromJSONStr(R"({"id":"hello","type":"plg.hello","conf":{}})");
  }
  int Port() const { return ctrl_->ListenPort(); }

 private:
  std::shared_ptr<plg::plgnet::NetHttpPlgCtrl> ctrl_;
};

double LatencyMs(const std::string& text) {
  double v = std::stod(text);
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  return v * 1000;
}

void RunWrk(benchmark::State& state, const std::string& url, bool auth) {
  std::string cmd = "taskset -c 2,3 wrk -t2 -c64 -d5s --latency ";
  if (auth) {
    cmd += "-H 'Authorization: Basic " + ostrel::Base64Encode("admin:" + std::string(kPassword)) +
           "' ";
  }
  cmd += url + " 2>&1";
  std::string out;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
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
  state.counters["p99_ms"] = LatencyMs(field(" 99%"));
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    state.SkipWithError(out.c_str());
  }
}

std::string Url(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

void BM_BareMuxHandler(benchmark::State& state) {
  static BareMuxServer s;
  RunWrk(state, Url(s.Port(), "/json"), false);
}

Console& TheConsole() {
  static auto* console = new Console;  // serves until the benchmark process ends
  return *console;
}

void BM_ConsoleEcho(benchmark::State& state) {
  RunWrk(state, Url(TheConsole().Port(), "/echo"), true);
}

void BM_ConsolePluginStatus(benchmark::State& state) {
  RunWrk(state, Url(TheConsole().Port(), "/plug/hello/status"), true);
}

BENCHMARK(BM_BareMuxHandler)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ConsoleEcho)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ConsolePluginStatus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
