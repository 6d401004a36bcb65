// The cost of stamping a connection's activity on its data path (every read and write of a
// request head, body or WebSocket message) and of judging whether what it receives trickles.
#include <benchmark/benchmark.h>

#include "goutils/dnet/address_shares.h"
#include "ostrel/clock.h"

namespace {

using goutils::dnet::Activity;

// A write: when bytes last moved.
void BM_ActivityStampWrite(benchmark::State& state) {
  ostrel::Clock& clock = ostrel::SystemClock();
  Activity a;
  for (auto _ : state)
    a.MovedAt(clock.Mono());
  benchmark::DoNotOptimize(a.Last());
}
BENCHMARK(BM_ActivityStampWrite);

// A read of a body: when, and the bytes counted in the window's slot.
void BM_ActivityStampRead(benchmark::State& state) {
  ostrel::Clock& clock = ostrel::SystemClock();
  Activity a;
  a.BeginBody(clock.Mono());
  for (auto _ : state)
    a.ReceivedAt(1460, clock.Mono());
  benchmark::DoNotOptimize(a.Last());
}
BENCHMARK(BM_ActivityStampRead);

// A judgement of a body being received, as a take under pressure makes of each candidate.
void BM_ActivityTrickling(benchmark::State& state) {
  ostrel::ManualClock clock;
  Activity a;
  a.BeginBody(clock.Mono());
  for (int i = 0; i < 100; ++i) {
    clock.Advance(std::chrono::milliseconds(100));
    a.ReceivedAt(1460, clock.Mono());
  }
  const ostrel::MonoTime now = clock.Mono();
  for (auto _ : state)
    benchmark::DoNotOptimize(a.Trickling(now));
}
BENCHMARK(BM_ActivityTrickling);

}  // namespace
