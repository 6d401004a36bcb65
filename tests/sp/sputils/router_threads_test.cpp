// Both stream routers driven from several threads at once: subscriptions, handle
// subscriptions and publications interleave, and no delivery is lost, doubled or out of
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

// Publishers at full rate through a handle, through a named topic's channel and through
// filter matching, while another thread keeps adding and removing sessions on the same
// channel and filters: sessions that stay get every publication, and every publication
// calls its sessions once each in byte order of their ids.
TEST(SputilsRouterThreads, SubscriptionChangesDuringFullRatePublish) {
  Subscribe sp;
  constexpr int kPublishers = 3;
  constexpr int kPubRounds = 3000;
  auto data = sp.CheckGetPubChannelAddRef("DATA");
  // Each publisher's own record of the sessions its publication called.
  static thread_local std::vector<std::string>* called = nullptr;
  auto record = [](std::string_view id, std::string_view, const ostrel::Args&) {
    if (called != nullptr) called->emplace_back(id);
    return true;
  };
  for (const char* id : {"s1", "s5", "s9"})
    sp.Sub(id, "DATA", record);
  sp.Sub("w", "#", record);
  sp.Sub("p", "peer/+", record);
  std::atomic<int> publishing{kPublishers};
  std::atomic<int> changes{0};
  std::thread churn([&] {
    for (int r = 0; publishing.load() > 0 || r < 100; ++r) {
      const std::string id = "c" + std::to_string(r % 50);
      sp.Sub(id, "DATA", record);
      sp.Sub(id, "peer/+", record);
      data->Sub(id + "h", record);
      if (r >= 25) {
        const std::string old = "c" + std::to_string((r - 25) % 50);
        sp.Unsub(old, "DATA");
        sp.Unsub(old, "peer/+");
        data->Unsub(old + "h");
      }
      changes.fetch_add(1);
    }
  });
  std::vector<std::thread> pubs;
  std::vector<int> bad(kPublishers, 0), stable(kPublishers, 0);
  for (int t = 0; t < kPublishers; ++t) {
    pubs.emplace_back([&, t] {
      std::vector<std::string> mine;
      called = &mine;
      for (int r = 0; r < kPubRounds; ++r) {
        mine.clear();
        int n = 0;
        if (t == 0) n = data->Pub(0, {});
        if (t == 1) n = sp.Pub("DATA", 0, {});
        if (t == 2) n = sp.Pub("peer/" + std::to_string(r), 0, {});
        if (n != static_cast<int>(mine.size()) ||
            std::adjacent_find(mine.begin(), mine.end(), std::greater_equal<>()) != mine.end())
          ++bad[t];
        const std::vector<std::string> want = t == 2
                                                  ? std::vector<std::string>{"p", "w"}
                                                  : std::vector<std::string>{"s1", "s5", "s9", "w"};
        if (std::includes(mine.begin(), mine.end(), want.begin(), want.end())) ++stable[t];
      }
      called = nullptr;
      publishing.fetch_sub(1);
    });
  }
  for (auto& th : pubs)
    th.join();
  churn.join();
  for (int t = 0; t < kPublishers; ++t) {
    EXPECT_EQ(bad[t], 0) << t;
    EXPECT_EQ(stable[t], kPubRounds) << t;
  }
  EXPECT_GE(changes.load(), 100);
  EXPECT_EQ(sp.GetTopicSubCount("DATA"), 3 + 25);
  EXPECT_EQ(data->Pub(0, {}), 3 + 1 + 2 * 25);
}

}  // namespace
}  // namespace sp::sputils
