// What a caught panic costs when the hook claims it: no dump is written, so the stack taken at
// the throw need not be named.
#include <benchmark/benchmark.h>

#include "goutils/utils/panic_handler.h"
#include "ostrel/panic.h"

namespace {

void BM_PanicClaimedByHook(benchmark::State& state) {
  goutils::utils::SetPanicHook(
      [](const goutils::utils::CaughtPanic&, const ostrel::Args&) { return true; });
  for (auto _ : state) {
    bool ok = goutils::utils::PanicHandler([] { throw ostrel::Panic("claimed"); });
    benchmark::DoNotOptimize(ok);
  }
  goutils::utils::SetPanicHook(nullptr);
}
BENCHMARK(BM_PanicClaimedByHook)->Unit(benchmark::kMicrosecond);

}  // namespace
