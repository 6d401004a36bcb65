// The pexhost binary relaying under attack: a source's stream through a cell-pull plug-in to
// 200 TCP rovers, quiet and while peers attack (oversized heads, 200 slow uploads, 100 unread
// downloads, non-reading WebSocket subscribers, 200,000 new 0xF2 keys), runs interleaved.
// pexhost is pinned to cores 0 and 1, the probe and the attackers to 2-5. Per case, medians of
// PEX_RELAY_REPS runs (default 3): latency p50/p99, messages lost, the slowest console answer,
// pexhost's CPU; attack over quiet as ratios. Run a Release build (the pexhost beside it, or
// PEX_PEXHOST_BIN):
//   stream_bench --benchmark_filter=BM_PexhostRelayUnderAttack
// PEX_PEXHOST_CORES moves pexhost to two other cores (where a machine's other work uses 0 and 1).
// PEX_ATTACKERS (a comma-separated subset of heads,uploads,downloads,ws,keys; all by default)
// picks the attackers, to see what each one costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/pexhost/attackers.h"
#include "sp/natstcpserver/relay_probe.h"

extern char** environ;

namespace relaybench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string PexhostPath() {
  if (const char* bin = std::getenv("PEX_PEXHOST_BIN")) return bin;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : (self.parent_path().parent_path() / "src" / "pexhost").string();
}

// pexhost on cores 0 and 1 in a folder of its own, with the relay, a router flooded by a
// TCP peer under a "#" subscriber, a file server, an upload and a topic service declared.
class Pexhost {
 public:
  Pexhost(const fs::path& dir, int console, int src, int relay, int keys) {
    fs::create_directories(dir);
    std::ofstream(dir / "appvars.json") << R"({"webctrl.auth-password":"pw-bench"})";
    fs::create_directories(dir / "pub");  // the file plug-ins' own folder
    std::ofstream(dir / "pub" / "big.bin") << std::string(8 << 20, 'b');
    std::ofstream(dir / "appconf.json") << R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:)"
                                        << src << R"("},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:)"
                                        << relay << R"("}}},
      {"id":"keys","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"binpackstr.tcps","addr":"127.0.0.1:)"
                                        << keys << R"(","topic":"#"}}},
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}},
      {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"pub",
        "allow-anonymous":1}},
      {"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}}])";
    const char* cores = std::getenv("PEX_PEXHOST_CORES");
    std::vector<std::string> args = {
        "taskset",     "-c",          cores != nullptr ? cores : "0,1",
        PexhostPath(), "-ewsaddr",    "127.0.0.1:" + std::to_string(console),
        "-configfile", "appconf.json"};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "pexhost.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, "taskset", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Pexhost() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool Attacker(std::string_view name) {
  const char* list = std::getenv("PEX_ATTACKERS");
  if (list == nullptr) return true;
  const std::string padded = "," + std::string(list) + ",";
  return padded.find("," + std::string(name) + ",") != std::string::npos;
}

struct Metrics {
  double served = 0;
  double lost = 0;  // messages missing, summed over the served rovers
  double p50_ms = 0, p99_ms = 0;
  double console_max_ms = 0;
  double rss_mb = 0;
  double cpu_pct = 0;  // pexhost's CPU time over the window, 200 for two busy cores
};

// CPU seconds of all threads of a process so far (the first field of each schedstat).
double CpuSeconds(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double t = 0;
    in >> t;
    ns += t;
  }
  return ns / 1e9;
}

constexpr std::size_t kMsg = 1500;
constexpr int kHz = 100;
constexpr int kSeconds = 10;

Metrics RunOnce(bool attacked, int rovers_n, const fs::path& dir, std::string& error) {
  Metrics m;
  Source src;
  const int console = FreePort(), relay_port = FreePort(), keys_port = FreePort();
  Pexhost host(dir, console, src.port(), relay_port, keys_port);
  if (host.pid() <= 0 || !src.Accept(60) || !WaitListening(relay_port, 60) ||
      !WaitListening(keys_port, 60)) {
    error = "pexhost did not start; see " + (dir / "pexhost.out").string();
    return m;
  }
  // The topic service is the last declaration.
  const auto ready_until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < ready_until) {
    const int fd = pexhost::attack::Dial(console);
    if (fd >= 0 && pexhost::attack::SendAll(fd, pexhost::attack::DownloadHead("/ws")) &&
        pexhost::attack::StatusOf(pexhost::attack::ReadUntil(fd, 5s, [](std::string_view g) {
          return g.find("\r\n") != std::string_view::npos;
        })) == 403) {
      ::close(fd);
      break;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  Rovers rovers(relay_port, rovers_n, kMsg, 2);
  const auto warm_until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < warm_until) {
    if (!src.Send(kMsg)) break;
    std::this_thread::sleep_for(100ms);
    if (rovers.WithAtLeast(static_cast<std::int64_t>(kMsg)) >= rovers.Connected()) break;
  }
  std::unique_ptr<pexhost::attack::ConsoleProbe> probe;
  std::unique_ptr<pexhost::attack::HeadFlood> heads;
  std::unique_ptr<pexhost::attack::HeldRequests> uploads, downloads;
  std::unique_ptr<pexhost::attack::WsSilentSubscribers> ws;
  std::unique_ptr<pexhost::attack::KeyFlood> keys;
  probe = std::make_unique<pexhost::attack::ConsoleProbe>(console, "/plug/status", "admin:pw-bench",
                                                          250ms);
  if (attacked) {
    const std::string log = (dir / "ws.log").string();
    if (Attacker("heads")) heads = std::make_unique<pexhost::attack::HeadFlood>(console);
    if (Attacker("uploads")) {
      uploads = std::make_unique<pexhost::attack::HeldRequests>(
          console, 200, pexhost::attack::SlowUploadHead("/up"), pexhost::attack::SlowUploadBody(),
          500ms);
    }
    if (Attacker("downloads")) {
      downloads = std::make_unique<pexhost::attack::HeldRequests>(
          console, 100, pexhost::attack::DownloadHead("/files/big.bin"), "", 0ms);
    }
    if (Attacker("ws"))
      ws = std::make_unique<pexhost::attack::WsSilentSubscribers>(console, "/ws", 8, log);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (ws && std::chrono::steady_clock::now() < until) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && line == "ready") break;
      std::this_thread::sleep_for(50ms);
    }
    if (Attacker("keys")) keys = std::make_unique<pexhost::attack::KeyFlood>(keys_port, 200000);
  }
  std::this_thread::sleep_for(200ms);
  const std::vector<std::int64_t> base = rovers.Got();
  int served = 0;
  for (std::int64_t b : base)
    served += b >= static_cast<std::int64_t>(kMsg) ? 1 : 0;
  rovers.ClearLatencies();
  const int n = kHz * kSeconds;
  const double cpu0 = CpuSeconds(host.pid());
  const auto t0 = std::chrono::steady_clock::now();
  SendWindow(src, rovers, base, kMsg, kHz, n, t0);
  const auto window = static_cast<std::int64_t>(kMsg) * n;
  m.cpu_pct = 100 * (CpuSeconds(host.pid()) - cpu0) /
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::vector<std::int64_t> got = rovers.Got();
  double lost_bytes = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (base[i] >= static_cast<std::int64_t>(kMsg))
      lost_bytes += static_cast<double>(std::max<std::int64_t>(0, window - (got[i] - base[i])));
  }
  probe->Stop();
  m.served = served;
  m.lost = lost_bytes / static_cast<double>(kMsg);
  m.p50_ms = rovers.PercentileMs(0.5);
  m.p99_ms = rovers.PercentileMs(0.99);
  m.console_max_ms = static_cast<double>(probe->Max().count());
  m.rss_mb = static_cast<double>(pexhost::attack::RssBytes(host.pid())) / 1e6;
  return m;
}

// Argument: rovers.
void BM_PexhostRelayUnderAttack(benchmark::State& state) {
  PinProbe();
  RaiseFileLimit();
  if (PexhostPath().empty() || !fs::exists(PexhostPath()))
    return state.SkipWithError(
        "no pexhost binary (build the pexhost target or set PEX_PEXHOST_BIN)");
  const fs::path root =
      fs::temp_directory_path() / ("pexhost-attack-" + std::to_string(::getpid()));
  std::vector<Metrics> quiet, attacked;
  for (auto _ : state) {
    for (int rep = 0; rep < Reps(); ++rep) {
      for (bool attack : {false, true}) {
        std::string error;
        const fs::path dir = root / (std::to_string(rep) + (attack ? "-attack" : "-quiet"));
        (attack ? attacked : quiet)
            .push_back(RunOnce(attack, static_cast<int>(state.range(0)), dir, error));
        if (!error.empty()) return state.SkipWithError(error.c_str());
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  auto med = [](const std::vector<Metrics>& runs, double Metrics::*f) {
    std::vector<double> v;
    for (const Metrics& m : runs)
      v.push_back(m.*f);
    return Median(v);
  };
  for (auto [name, runs] : {std::pair{"quiet", &quiet}, std::pair{"attack", &attacked}}) {
    const std::string p = name;
    state.counters[p + "_served"] = med(*runs, &Metrics::served);
    state.counters[p + "_lost"] = med(*runs, &Metrics::lost);
    state.counters[p + "_p50ms"] = med(*runs, &Metrics::p50_ms);
    state.counters[p + "_p99ms"] = med(*runs, &Metrics::p99_ms);
    state.counters[p + "_consolems"] = med(*runs, &Metrics::console_max_ms);
    state.counters[p + "_rssMB"] = med(*runs, &Metrics::rss_mb);
    state.counters[p + "_cpu%"] = med(*runs, &Metrics::cpu_pct);
  }
  auto ratio = [&](double Metrics::*f) {
    const double q = med(quiet, f);
    return q > 0 ? med(attacked, f) / q : 0;
  };
  state.counters["x_p50"] = ratio(&Metrics::p50_ms);
  state.counters["x_p99"] = ratio(&Metrics::p99_ms);
}
BENCHMARK(BM_PexhostRelayUnderAttack)
    ->ArgNames({"rovers"})
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relaybench
