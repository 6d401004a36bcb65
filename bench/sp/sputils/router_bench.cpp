// The stream router beside its anchor (snapshot_router.h, the router before its filter
// index): publishing a received 1 KB block to N sessions, by topic, through a handle and
// through wildcard filters, with a bare callback and with one that queues like a TCP peer;
// subscribing after many topics were seen under a "#" subscriber;
// connecting and dropping N sessions on one channel; and what 300,000 topics picked by a
// peer leave behind. "allocs" is the heap allocations per publication.
// Run: bench/sp/sputils/run_router_bench.sh (pinned, medians, ratios to the anchor).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "common/alloc_count.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "sp/sputils/snapshot_router.h"
#include "sp/sputils/subscribe.h"

namespace {

using Anchor = pexbench::SnapshotRouter;
using Router = sp::sputils::Subscribe;

std::size_t ChannelCount(const Anchor& r) {
  return r.ChannelCount();
}

std::size_t ChannelCount(const Router& r) {
  const std::string status = r.Status();
  const std::size_t at = status.find("channel:") + 8;
  return std::stoul(status.substr(at, status.find(',', at) - at));
}

double HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

bool Count(std::uint64_t& n, const ostrel::Args& args) {
  n += args.empty() ? 0 : 1;
  return true;
}

// The fan-out topic of a TCP server: a handle held on it, sessions subscribed by name.
constexpr const char* kFanout = "__dispAll";

std::string SessionId(int i) {
  return "10.0.0." + std::to_string(i % 250) + ":" + std::to_string(40000 + i);
}

template <class R>
struct Rig {
  explicit Rig(int sessions) {
    for (int i = 0; i < sessions; ++i)
      sp.Sub(SessionId(i), kFanout, Fn());
  }
  ostrel::subpub::SubFunc Fn() {
    return [this](std::string_view, std::string_view, const ostrel::Args& args) {
      return Count(seen, args);
    };
  }
  R sp;
  std::uint64_t seen = 0;
  const std::vector<std::uint8_t> block = std::vector<std::uint8_t>(1024, 0xd3);
  const ostrel::Args args{ostrel::Value(0), ostrel::Value(ostrel::Bytes::Borrow(block)),
                          ostrel::Value("caster")};
};

template <class R, class PubFn>
void RunPub(benchmark::State& state, R& rig, std::int64_t sessions, PubFn&& pub) {
  pub();  // a first publication makes what it makes
  const std::uint64_t before = pexbench::AllocCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(pub());
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(pexbench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * sessions);
  benchmark::DoNotOptimize(rig.seen);
}

template <class R>
void BM_RouterPubTopic(benchmark::State& state) {
  Rig<R> rig(static_cast<int>(state.range(0)));
  RunPub(state, rig, state.range(0), [&] { return rig.sp.Pub(kFanout, 0, rig.args); });
}

template <class R>
void BM_RouterPubHandle(benchmark::State& state) {
  Rig<R> rig(static_cast<int>(state.range(0)));
  auto handle = rig.sp.CheckGetPubChannelAddRef(kFanout);
  RunPub(state, rig, state.range(0), [&] { return handle->Pub(0, rig.args); });
}

// As a TCP server's peers do with each publication: lock the peer, queue a reference to
// the block, let go. The router's walk then weighs what it weighs in a relay.
template <class R>
void BM_RouterPubHandleQueued(benchmark::State& state) {
  struct Peer {
    ostrel::Mutex mu;
    std::vector<ostrel::Bytes> queue PEX_GUARDED_BY(mu);
  };
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Peer>> peers;
  Rig<R> rig(0);
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<Peer>());
    rig.sp.Sub(
        SessionId(i), kFanout,
        [peer = peers.back().get()](std::string_view, std::string_view, const ostrel::Args& args) {
          ostrel::MutexLock lock(peer->mu);
          if (peer->queue.size() == 64) peer->queue.clear();
          peer->queue.push_back(args[1].AsBytes());
          return true;
        });
  }
  auto handle = rig.sp.CheckGetPubChannelAddRef(kFanout);
  RunPub(state, rig, n, [&] { return handle->Pub(0, rig.args); });
}

// Topics of a peer reached by "#" and "k/+" (two sessions), over 1,000 topics: the anchor
// finds each in its channel cache, the router matches the filters every time.
template <class R>
void BM_RouterPubWildcard(benchmark::State& state) {
  Rig<R> rig(0);
  rig.sp.Sub("all", "#", rig.Fn());
  rig.sp.Sub("keyed", "k/+", rig.Fn());
  std::vector<std::string> topics;
  for (int i = 0; i < 1000; ++i)
    topics.push_back("k/" + std::to_string(i));
  std::size_t i = 0;
  RunPub(state, rig, 2, [&] { return rig.sp.Pub(topics[i++ % topics.size()], 0, rig.args); });
}

// One session subscribing a filter and leaving it after `range(0)` topics were published
// with a "#" subscriber; range(1) says whether the filter matches those topics.
template <class R>
void BM_RouterSubAfterTopics(benchmark::State& state) {
  Rig<R> rig(0);
  rig.sp.Sub("all", "#", rig.Fn());
  for (int i = 0; i < state.range(0); ++i)
    rig.sp.Pub("k/" + std::to_string(i), 0, rig.args);
  const char* filter = state.range(1) != 0 ? "k/+" : "x/+";
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.sp.Sub("late", filter, rig.Fn()));
    benchmark::DoNotOptimize(rig.sp.Unsub("late", filter));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["channels"] = static_cast<double>(ChannelCount(rig.sp));
}

// `range(0)` sessions connect to the fan-out channel and then all leave, as a TCP server's
// rovers do; items are subscriptions and unsubscriptions.
template <class R>
void BM_RouterConnectDrop(benchmark::State& state) {
  Rig<R> rig(0);
  auto handle = rig.sp.CheckGetPubChannelAddRef(kFanout);
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back(SessionId(i));
  for (auto _ : state) {
    for (const std::string& id : ids)
      rig.sp.Sub(id, kFanout, rig.Fn());
    for (const std::string& id : ids)
      rig.sp.Unsub(id, kFanout);
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
  benchmark::DoNotOptimize(handle);
}

// One session joining and leaving a channel that holds `range(0)` others: how long a
// membership change keeps the router's lock from publishers.
template <class R>
void BM_RouterSubUnsubBusyChannel(benchmark::State& state) {
  Rig<R> rig(static_cast<int>(state.range(0)));
  auto handle = rig.sp.CheckGetPubChannelAddRef(kFanout);
  for (auto _ : state) {
    rig.sp.Sub("10.1.1.1:9", kFanout, rig.Fn());
    rig.sp.Unsub("10.1.1.1:9", kFanout);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  benchmark::DoNotOptimize(handle);
}

// 300,000 distinct topics from one peer with a "#" subscriber: the channels left and the
// heap the router holds afterwards.
template <class R>
void BM_RouterPeerTopics(benchmark::State& state) {
  for (auto _ : state) {
    const double before = HeapBytes();
    Rig<R> rig(0);
    rig.sp.Sub("all", "#", rig.Fn());
    for (int i = 0; i < 300000; ++i)
      rig.sp.Pub("f2/" + std::to_string(i), 0, rig.args);
    state.counters["channels"] = static_cast<double>(ChannelCount(rig.sp));
    state.counters["heap_MB"] = (HeapBytes() - before) / 1e6;
  }
}

void SessionCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);
}
void LargeSessionCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000);
}
void ChannelSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(5000)->Arg(10000);
}
void TopicsSeen(benchmark::internal::Benchmark* b) {
  for (int topics : {1000, 10000, 100000})
    b->Args({topics, 0})->Args({topics, 1});
}

BENCHMARK_TEMPLATE(BM_RouterPubTopic, Anchor)->Apply(SessionCounts);
BENCHMARK_TEMPLATE(BM_RouterPubTopic, Router)->Apply(SessionCounts);
BENCHMARK_TEMPLATE(BM_RouterPubHandle, Anchor)->Apply(SessionCounts);
BENCHMARK_TEMPLATE(BM_RouterPubHandle, Router)->Apply(SessionCounts);
BENCHMARK_TEMPLATE(BM_RouterPubHandleQueued, Anchor)->Apply(LargeSessionCounts);
BENCHMARK_TEMPLATE(BM_RouterPubHandleQueued, Router)->Apply(LargeSessionCounts);
BENCHMARK_TEMPLATE(BM_RouterPubWildcard, Anchor);
BENCHMARK_TEMPLATE(BM_RouterPubWildcard, Router);
BENCHMARK_TEMPLATE(BM_RouterSubAfterTopics, Anchor)->Apply(TopicsSeen);
BENCHMARK_TEMPLATE(BM_RouterSubAfterTopics, Router)->Apply(TopicsSeen);
BENCHMARK_TEMPLATE(BM_RouterConnectDrop, Anchor)
    ->Apply(ChannelSizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RouterConnectDrop, Router)
    ->Apply(ChannelSizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RouterSubUnsubBusyChannel, Anchor)->Apply(ChannelSizes);
BENCHMARK_TEMPLATE(BM_RouterSubUnsubBusyChannel, Router)->Apply(ChannelSizes);
BENCHMARK_TEMPLATE(BM_RouterPeerTopics, Anchor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RouterPeerTopics, Router)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
