// Load of the VRS request client over a sending connection that takes every frame at once
// (the client's own cost): 10,000 cells subscribed and released in churn, the 10 s repeat
// pass over 10,000 live cells with the share of one core it costs, heap and RSS per live
// cell, and replies routed to their cells' subscribers.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/time_wheel.h"
#include "ostrel/clock.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/executor.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/subpub/subpub.h"
#include "pkg/sp/zavvrs/vrs_client.h"

namespace {

using ostrel::Value;
using pkg::zavvrs::ZavVrsReqCli;

constexpr int kCells = 10000;

std::atomic<std::int64_t> g_frames{0};

class NullConn final : public ostrel::Object,
                       public ostrel::subpub::IPub,
                       public ostrel::subpub::ISubA {
 public:
  int Pub(std::string_view, int, const ostrel::Args&) override {
    g_frames.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  void Sub(std::string_view, std::string_view, ostrel::subpub::SubFunc) override {}
  bool Unsub(std::string_view, std::string_view) override { return true; }
};

void RegisterNullConn() {
  static std::once_flag once;
  std::call_once(once, [] {
    static auto* storage = new ostrel::ConnectObjectRefStorage(
        [](const std::string&) { return std::make_shared<NullConn>(); });
    (void)ostrel::factory::RegisterCreateFunc(
        "sp.benchnull", [](const ostrel::Args&) -> ostrel::Result<Value> {
          return {Value(storage->CheckGetRef("null")), nullptr};
        });
  });
}

class InlineExecutor final : public ostrel::Executor {
 public:
  ostrel::Error Post(ostrel::Closure fn) override {
    fn();
    return nullptr;
  }
};

// A started client on the null connection; its wheel never turns, the passes are run here.
struct Rig {
  Rig()
      : wheel(goutils::utils::NewTWEx(std::chrono::milliseconds(100), 1024, clock)),
        cli(std::make_shared<ZavVrsReqCli>(
            "startvrsid=0&req.conntype=benchnull&resp.conntype=benchnull&resp.topic=r",
            pkg::zavvrs::ZavVrsOptions{
                .clock = &clock, .wheel = wheel.get(), .poster = &inline_})) {
    RegisterNullConn();
    (void)cli->CheckStart();
  }
  ~Rig() { (void)cli->Close(); }
  static std::string Topic(int i) {
    return ostrel::Sprintf("%.6f,%.6f,10", 20 + (i / 100) * 0.036, 100 + (i % 100) * 0.036);
  }

  ostrel::ManualClock clock;
  InlineExecutor inline_;
  std::unique_ptr<goutils::utils::TimeWheel> wheel;
  std::shared_ptr<ZavVrsReqCli> cli;
};

ostrel::subpub::SubFunc Ignore() {
  return [](std::string_view, std::string_view, const ostrel::Args&) { return true; };
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double RssBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Every iteration subscribes 10,000 positions (one request each) and releases them all.
void BM_CellChurn(benchmark::State& state) {
  Rig rig;
  std::vector<std::string> topics;
  for (int i = 0; i < kCells; i++)
    topics.push_back(Rig::Topic(i));
  const std::int64_t frames0 = g_frames.load();
  for (auto _ : state) {
    for (const std::string& t : topics)
      rig.cli->Sub("s", t, Ignore());
    for (const std::string& t : topics)
      rig.cli->Unsub("s", t);
  }
  const auto posts = static_cast<double>(g_frames.load() - frames0);
  state.counters["requests_and_releases/s"] =
      benchmark::Counter(posts, benchmark::Counter::kIsRate);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCells,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CellChurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 live cells; each iteration is one repeat pass 10 s after the last.
void BM_RepeatPass(benchmark::State& state) {
  Rig rig;
  const double heap0 = static_cast<double>(::mallinfo2().uordblks);
  const double rss0 = RssBytes();
  for (int i = 0; i < kCells; i++)
    rig.cli->Sub("s", Rig::Topic(i), Ignore());
  const double heap_per_cell = (static_cast<double>(::mallinfo2().uordblks) - heap0) / kCells;
  const double rss_per_cell = (RssBytes() - rss0) / kCells;
  double cpu = 0;
  for (auto _ : state) {
    rig.clock.Advance(std::chrono::seconds(10));
    const double c0 = ThreadCpuSeconds();
    rig.cli->PostRequests();
    cpu += ThreadCpuSeconds() - c0;
  }
  const double pass_cpu = cpu / static_cast<double>(state.iterations());
  state.counters["core_%_per_10s"] = pass_cpu / 10.0 * 100.0;
  state.counters["heap_B/cell"] = heap_per_cell;
  state.counters["rss_B/cell"] = rss_per_cell;
  state.counters["rss_MB_total"] = RssBytes() / (1024.0 * 1024.0);
  for (int i = 0; i < kCells; i++)
    rig.cli->Unsub("s", Rig::Topic(i));
}
BENCHMARK(BM_RepeatPass)->Unit(benchmark::kMillisecond)->Iterations(20);

// A reply frame for request number `id` with 200 bytes of RTCM.
ostrel::Bytes Reply(std::uint32_t id) {
  std::string b(35, '\0');
  b[0] = '\xDA';
  b[3] = 'h';
  for (int i = 0; i < 4; i++)
    b[4 + static_cast<std::size_t>(i)] = static_cast<char>(id >> (24 - 8 * i));
  b.replace(12, 4, "S001");
  b[34] = 1;
  b += std::string(200, 'r') + "TAIL";
  return ostrel::Bytes::Copy(b);
}

// 1,000 cells, ten replies each per iteration, routed to their subscribers.
void BM_ReplyRouting(benchmark::State& state) {
  constexpr int kRouted = 1000;
  Rig rig;
  std::atomic<std::int64_t> arrived{0};
  std::vector<ostrel::Args> replies;
  for (int i = 0; i < kRouted; i++) {
    rig.cli->Sub("s", Rig::Topic(i), [&](std::string_view, std::string_view, const ostrel::Args&) {
      arrived.fetch_add(1, std::memory_order_relaxed);
      return true;
    });
    replies.push_back({Value(0), Value(Reply(static_cast<std::uint32_t>(i + 1))), Value("r")});
  }
  std::int64_t want = 0;
  for (auto _ : state) {
    for (int round = 0; round < 10; round++) {
      for (const ostrel::Args& r : replies)
        rig.cli->OnRecvVrs(r);
    }
    want += 10 * kRouted;
    while (arrived.load() < want)
      std::this_thread::yield();
  }
  state.counters["replies/s"] =
      benchmark::Counter(static_cast<double>(want), benchmark::Counter::kIsRate);
  for (int i = 0; i < kRouted; i++)
    rig.cli->Unsub("s", Rig::Topic(i));
}
BENCHMARK(BM_ReplyRouting)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
