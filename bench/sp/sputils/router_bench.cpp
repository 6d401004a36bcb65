// Publishing a received 1 KB block to many sessions through a stream router, by topic and
// through a publish handle. Items are session deliveries; "allocs" is the heap allocations
// per publication, which must stay at zero whatever the number of sessions. The base
// library's router runs beside it as the anchor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/alloc_count.h"
#include "ostrel/subpub/subscribe.h"
#include "sp/sputils/subscribe.h"

namespace {

template <class Router>
struct RouterRig {
  explicit RouterRig(int sessions) {
    for (int i = 0; i < sessions; ++i) {
      sp.Sub("sess" + std::to_string(i), "DATA",
             [this](std::string_view, std::string_view, const ostrel::Args& args) {
               bytes_seen += args[1].AsBytes().size();
               return true;
             });
    }
  }
  Router sp;
  std::uint64_t bytes_seen = 0;
  const std::vector<std::uint8_t> block = std::vector<std::uint8_t>(1024, 0xd3);
  const ostrel::Args args{ostrel::Value(0), ostrel::Value(ostrel::Bytes::Borrow(block)),
                          ostrel::Value("caster")};
};

template <class Rig, class PubFn>
void RunPub(benchmark::State& state, Rig& rig, PubFn&& pub) {
  pub();  // the first publication makes the channel
  const std::uint64_t before = pexbench::AllocCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(pub());
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(pexbench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  benchmark::DoNotOptimize(rig.bytes_seen);
}

template <class Router>
void BM_RouterPubTopic(benchmark::State& state) {
  RouterRig<Router> rig(static_cast<int>(state.range(0)));
  RunPub(state, rig, [&] { return rig.sp.Pub("DATA", 0, rig.args); });
}

void BM_RouterPubHandle(benchmark::State& state) {
  RouterRig<sp::sputils::Subscribe> rig(static_cast<int>(state.range(0)));
  auto handle = rig.sp.CheckGetPubChannelAddRef("DATA");
  RunPub(state, rig, [&] { return handle->Pub(0, rig.args); });
}

BENCHMARK_TEMPLATE(BM_RouterPubTopic, sp::sputils::Subscribe)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(BM_RouterPubTopic, ostrel::subpub::Subscribe)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000);
BENCHMARK(BM_RouterPubHandle)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
