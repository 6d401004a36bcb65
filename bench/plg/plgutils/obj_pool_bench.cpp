// The object pool with 10,000 objects and 1,000 sessions: leases and releases over HTTP with
// wrk (beside the bare JSON handler as anchor, in one run), and the selection loop alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "ostrel/clock.h"
#include "plg/plgutils/obj_pool.h"

namespace {

using myproj::wrapper::SuperValue;
using plg::plgutils::ObjStoragePlg;

constexpr int kObjects = 10000;
constexpr int kSessions = 1000;

// The system clock, moved two minutes on once the pool is configured: past its start-up minute.
class LaterClock final : public ostrel::Clock {
 public:
  std::atomic<bool> later{false};
  ostrel::Time Now() const override {
    const ostrel::Time now = ostrel::SystemClock().Now();
    return later.load() ? now.Add(std::chrono::minutes(2)) : now;
  }
  ostrel::MonoTime Mono() const override { return ostrel::SystemClock().Mono(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 ostrel::MonoTime deadline, const std::function<bool()>& pred) override {
    return ostrel::SystemClock().WaitUntil(cv, lock, deadline, pred);
  }
};

// Gets and releases for wrk: each wrk thread cycles over its own 500 session ids, releases
// every lease it was granted, and counts the leases.
constexpr std::string_view kGetScript = R"lua(local threads = {}
local next_thread = 0

function setup(thread)
  thread:set("base", next_thread * 500)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

function init(args)
  prefix = args[1] or "/pool"
  n = 0
  leases = 0
  pending = {}
  -- wrk.format takes the given header table only: the token from -H goes along.
  hdrs = {["Content-Type"] = "application/json", ["Authorization"] = wrk.headers["Authorization"]}
  get_body = {}
  for i = 0, 499 do
    get_body[i] = '{"sessionid":"s' .. (base + i) .. '"}'
  end
end

function request()
  local p = table.remove(pending)
  if p then
    return wrk.format("POST", prefix .. "/release", hdrs,
      '{"sessionid":"' .. p[1] .. '","id":"' .. p[2] .. '"}')
  end
  n = (n + 1) % 500
  return wrk.format("POST", prefix .. "/get", hdrs, get_body[n])
end

function response(status, headers, body)
  local sid, id = body:match('"sessionid":"([^"]+)","id":"([^"]+)"')
  if id then
    leases = leases + 1
    table.insert(pending, {sid, id})
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("leases")
  end
  io.write(string.format("leases: %d\n", total))
end
)lua";

// The script in a file of its own for wrk.
std::string ScriptFile() {
  static const std::string path = [] {
    char name[] = "/tmp/obj_pool_get_XXXXXX.lua";
    const int fd = ::mkstemps(name, 4);
    (void)!::write(fd, kGetScript.data(), kGetScript.size());  // a short file
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

std::string Rows() {
  std::string rows = "[";
  for (int i = 0; i < kObjects; ++i) {
    rows += ostrel::Sprintf(R"(%s{"id":"acc%05d","data":{"user":"u%d","pass":"p%d"}})",
                            i ? "," : "", i, i, i);
  }
  return rows + "]";
}

std::shared_ptr<ObjStoragePlg> NewPool(std::string_view prefix) {
  static LaterClock clock;
  clock.later.store(false);
  auto pool = std::make_shared<ObjStoragePlg>("bench-pool");
  pool->ConfigClock(clock, nullptr);
  auto [conf, err] = myproj::wrapper::NewSVFromBuf(
      ostrel::Sprintf(R"({"api-prefix":"%s","api-token":"bench"})", prefix));
  (void)pool->ReloadConf(*conf);  // always succeeds
  (void)pool->ReloadDatalist(Rows(), true);
  clock.later.store(true);
  return pool;
}

// The process's listener over the shared mux, with the anchor's bare JSON handler beside.
class Server {
 public:
  Server() : serv_(goutils::gohttp::NewGoHttpServ("127.0.0.1:0")) {
    goutils::gohttp::CheckDefaultHttpServeMux();
    goutils::gohttp::DefaultHttpServeMux()->RegisterHandleFunc(
        "/json", [](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
          myproj::prjhttputils::HttpRec rec(&w, &r);
          rec.ResponseJSONValues("code", 0, "msg", "ok");
        });
    serv_->ReadTimeout = std::chrono::seconds(120);
    serv_->WriteTimeout = std::chrono::seconds(120);
    std::promise<int> port;
    serv_->OnListenSucc = [&](const goutils::gohttp::Listener& l) { port.set_value(l.port); };
    thread_ = std::thread([this] { (void)serv_->ServeHttp("tcp4"); });
    port_ = port.get_future().get();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::unique_ptr<goutils::gohttp::GoHttpServ> serv_;
  std::thread thread_;
  int port_ = 0;
};

Server& TheServer() {
  static auto* server = new Server;  // serves until the benchmark process ends
  return *server;
}

std::string Field(const std::string& out, const std::string& key) {
  std::size_t at = out.find(key);
  if (at == std::string::npos) return "0";
  at += key.size();
  while (at < out.size() && out[at] == ' ')
    ++at;
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

void RunWrk(benchmark::State& state, const std::string& args) {
  const std::string cmd = "taskset -c 2,3 wrk -t2 -c64 -d5s " + args + " 2>&1";
  std::string out;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  const double req = std::stod(Field(out, "Requests/sec:"));
  state.counters["req_per_s"] = req;
  const std::string leases = Field(out, "leases:");
  if (leases != "0") state.counters["gets_per_s"] = std::stod(leases) / 5.0;
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    state.SkipWithError(out.c_str());
  }
}

void BM_AnchorBareJsonHandler(benchmark::State& state) {
  RunWrk(state, TheServer().Url("/json"));
}

void BM_PoolGetReleaseHttp(benchmark::State& state) {
  static auto pool = (TheServer(), NewPool("/benchpool"));  // the mux exists before the paths
  RunWrk(state, "-H 'Authorization: Bearer bench' -s " + ScriptFile() + " " + TheServer().Url("/") +
                    " -- /benchpool");
}

// One lease by selection and its release per iteration, sessions in turn.
void BM_PoolSelectionLoop(benchmark::State& state) {
  static auto pool = NewPool("/benchsel");
  std::vector<std::shared_ptr<SuperValue>> gets(kSessions), releases(kSessions);
  int i = 0;
  for (auto _ : state) {
    const std::string sid = "sel" + std::to_string(i);
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    doc->SetKeyValue("sessionid", sid);
    const ostrel::Value got = pool->GetValue(1, {ostrel::Value(doc)});
    if (got.kind() == ostrel::Kind::Error) {
      state.SkipWithError(ostrel::ErrText(got.AsError()).c_str());
      break;
    }
    auto rel = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    rel->SetKeyValue("sessionid", sid).SetKeyValue("id", doc->StringByName("id", ""));
    (void)pool->OperaAction(2, {ostrel::Value(rel)});  // a release reports nothing
    i = (i + 1) % kSessions;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AnchorBareJsonHandler)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PoolGetReleaseHttp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PoolSelectionLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
