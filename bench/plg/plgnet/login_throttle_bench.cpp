// The login throttle's work for each failure of a guesser rotating over many addresses: a
// failure with room in the table, with the table full, and past it (each one forgetting another).
// Counters: the addresses, /64s and networks kept, and the heap each takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/format.h"
#include "plg/plgnet/console_access.h"

namespace {

using plg::plgnet::LoginThrottle;

// A guesser rotating over `range(0)` IPv4 addresses; `range(1)` != 0 gives each an address of its
// own /64 instead. The rotation goes round once before timing, so the table is as the attack
// keeps it.
void BM_LoginFailureOfARotatingGuesser(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const bool v6 = state.range(1) != 0;
  std::vector<std::string> remotes;
  for (int i = 0; i < n; ++i) {
    remotes.push_back(v6 ? ostrel::Sprintf("[2001:db8:%x:%x::1]:1", i >> 16, i & 0xffff)
                         : ostrel::Sprintf("10.%d.%d.%d:1", i >> 16, (i >> 8) & 255, i & 255));
  }
  ostrel::ManualClock clock;
  const std::size_t heap = ::mallinfo2().uordblks;
  LoginThrottle throttle(clock);
  for (const std::string& r : remotes)
    benchmark::DoNotOptimize(throttle.Failed(r));
  const double grown = static_cast<double>(::mallinfo2().uordblks - heap);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(throttle.Failed(remotes[next]));
    if (++next == remotes.size()) next = 0;
  }
  state.counters["kept"] = static_cast<double>(throttle.Clients() + throttle.Networks());
  state.counters["bytes_each"] =
      grown / static_cast<double>(throttle.Clients() + throttle.Networks());
}

BENCHMARK(BM_LoginFailureOfARotatingGuesser)
    ->Args({1000, 0})
    ->Args({4096, 0})
    ->Args({5120, 0})
    ->Args({65536, 0})
    ->Args({200000, 0})
    ->Args({1000000, 0})
    ->Args({65536, 1})
    ->Args({200000, 1})
    ->Args({1000000, 1});

}  // namespace
