// Publishing a received block to many subscribers: the hot path of stream deliveries.
// "allocs" is the heap allocations per publication, which must not grow with subscribers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/alloc_count.h"
#include "ostrel/subpub/subchannel.h"
#include "ostrel/subpub/subscribe.h"

namespace {

template <class T>
void BM_PubBlock(benchmark::State& state) {
  T sp;
  std::uint64_t bytes_seen = 0;
  for (int i = 0; i < state.range(0); ++i) {
    sp.Sub("sess" + std::to_string(i), "DATA",
           [&bytes_seen](std::string_view, std::string_view, const ostrel::Args& args) {
             bytes_seen += args[1].AsBytes().size();
             return true;
           });
  }
  const std::vector<std::uint8_t> block(1024, 0xd3);
  const ostrel::Args args{ostrel::Value(0), ostrel::Value(ostrel::Bytes::Borrow(block)),
                          ostrel::Value("caster")};
  sp.Pub("DATA", 0, args);  // the first publication of a Subscribe topic fills its cache
  const std::uint64_t before = pexbench::AllocCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(sp.Pub("DATA", 0, args));
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(pexbench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(bytes_seen);
}

BENCHMARK_TEMPLATE(BM_PubBlock, ostrel::subpub::Subchannel)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK_TEMPLATE(BM_PubBlock, ostrel::subpub::Subscribe)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
