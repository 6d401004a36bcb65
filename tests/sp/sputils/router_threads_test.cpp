// Both stream routers driven from eight threads at once: subscriptions, handle
// subscriptions and publications interleave, and no delivery is lost or doubled.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sp/sputils/subchannel.h"
#include "sp/sputils/subscribe.h"

namespace sp::sputils {
namespace {

constexpr int kRouterThreads = 8;
constexpr int kRouterRounds = 2000;

TEST(SputilsRouterThreads, ConcurrentSubUnsubPubKeepCounts) {
  Subscribe sp;
  Subchannel sc;
  std::atomic<int> everything{0};
  sp.Sub("watch", "#", [&](std::string_view, std::string_view, const ostrel::Args&) {
    everything.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  auto fanout = sp.CheckGetPubChannelAddRef("__dispAll");
  std::vector<int> own(kRouterThreads, 0), exact(kRouterThreads, 0);
  std::vector<std::atomic<int>> direct(kRouterThreads);
  std::atomic<int> churn_calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRouterThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "s" + std::to_string(t);
      const std::string topic = "t/" + std::to_string(t) + "/data";
      sp.Sub(id, "t/" + std::to_string(t) + "/+", [&, t](auto, auto, const auto&) {
        ++own[t];
        return true;
      });
      sc.Sub(id, id, [&, t](auto, auto, const auto&) {
        ++exact[t];
        return true;
      });
      for (int r = 0; r < kRouterRounds; ++r) {
        // A session that comes and goes on a filter every thread publishes under.
        sp.Sub(id + "-churn", "t/#", [&](auto, auto, const auto&) {
          churn_calls.fetch_add(1, std::memory_order_relaxed);
          return true;
        });
        EXPECT_GE(sp.Pub(topic, 0, {}), 3);  // own, churn and watch
        EXPECT_EQ(sp.Unsub(id + "-churn", "t/#").second, true);
        fanout->Sub(id, [&, t](auto, auto, const auto&) {
          direct[t].fetch_add(1);
          return true;
        });
        fanout->Pub(0, {});
        fanout->Unsub(id);
        EXPECT_EQ(sc.Pub(id, 0, {}), 1);
        sp.Pub("other/" + std::to_string(r % 17), 0, {});
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < kRouterThreads; ++t) {
    EXPECT_EQ(own[t], kRouterRounds) << t;
    EXPECT_EQ(exact[t], kRouterRounds) << t;
    // Each thread's own fan-out publication reaches it; others' may too.
    EXPECT_GE(direct[t].load(), kRouterRounds) << t;
  }
  // "#" sees each round's three publications, the fan-out handle's included.
  EXPECT_EQ(everything.load(), 3 * kRouterThreads * kRouterRounds);
  EXPECT_GE(churn_calls.load(), kRouterThreads * kRouterRounds);
  EXPECT_EQ(sp.Count(), kRouterThreads + 1);
  EXPECT_EQ(sp.GetTopicSubCount("t/#"), 0);
  EXPECT_FALSE(sp.CheckClosePubChannelDecRef(fanout));  // "watch" is still on it
}

}  // namespace
}  // namespace sp::sputils
