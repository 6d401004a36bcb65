// What Subchannel and Subscribe share on plain topics: counting and capping deliveries,
// lending one argument list to every subscriber, re-entrant callbacks and session counts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/panic.h"
#include "ostrel/subpub/subchannel.h"
#include "ostrel/subpub/subscribe.h"

namespace ostrel::subpub {
namespace {

template <class T>
class SubPubCommon : public testing::Test {
 protected:
  ManualClock clock_;
  T sp_{clock_};
};

using SubPubTypes = testing::Types<Subchannel, Subscribe>;
TYPED_TEST_SUITE(SubPubCommon, SubPubTypes);

// A callback that records its calls and answers `accept`.
SubFunc SubPubRecorder(std::vector<std::string>& calls, bool accept) {
  return [&calls, accept](std::string_view id, std::string_view topic, const Args&) {
    calls.push_back(std::string(id) + "@" + std::string(topic));
    return accept;
  };
}

TYPED_TEST(SubPubCommon, MaxCapsAcceptedDeliveriesAndRefusalsAreNotCounted) {
  std::vector<std::string> calls;
  this->sp_.Sub("s1", "t", SubPubRecorder(calls, false));
  this->sp_.Sub("s2", "t", SubPubRecorder(calls, true));
  this->sp_.Sub("s3", "t", SubPubRecorder(calls, true));
  this->sp_.Sub("s4", "t", SubPubRecorder(calls, true));

  struct {
    int max;
    int accepted;
    std::vector<std::string> calls;
  } cases[] = {
      {1, 1, {"s1@t", "s2@t"}},
      {2, 2, {"s1@t", "s2@t", "s3@t"}},
      {0, 3, {"s1@t", "s2@t", "s3@t", "s4@t"}},
      {-1, 3, {"s1@t", "s2@t", "s3@t", "s4@t"}},
      {9, 3, {"s1@t", "s2@t", "s3@t", "s4@t"}},
  };
  for (const auto& c : cases) {
    calls.clear();
    EXPECT_EQ(this->sp_.Pub("t", c.max, {}), c.accepted) << "max " << c.max;
    EXPECT_EQ(calls, c.calls) << "max " << c.max;
  }
  calls.clear();
  EXPECT_EQ(this->sp_.Pub("other", 0, {}), 0);
  EXPECT_TRUE(calls.empty());
}

TYPED_TEST(SubPubCommon, EverySubscriberSeesTheSameBlockWithoutACopy) {
  const std::string block = "\xd3\x00\x13\x3e\xd7";
  std::vector<const Args*> lists;
  std::vector<const std::uint8_t*> data;
  auto keep = [&](std::string_view, std::string_view, const Args& args) {
    lists.push_back(&args);
    data.push_back(args.at(1).AsBytes().data());
    return true;
  };
  this->sp_.Sub("a", "DATA", keep);
  this->sp_.Sub("b", "DATA", keep);
  Bytes lent = Bytes::Borrow({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
  const Args args{Value(0), Value(lent), Value("caster")};
  EXPECT_EQ(this->sp_.Pub("DATA", 0, args), 2);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], &args);
  EXPECT_EQ(lists[1], &args);
  EXPECT_EQ(data[0], reinterpret_cast<const std::uint8_t*>(block.data()));
  EXPECT_EQ(data[1], data[0]);
}

TYPED_TEST(SubPubCommon, ResubscribingReplacesTheCallback) {
  std::vector<std::string> calls;
  this->sp_.Sub("s", "t", SubPubRecorder(calls, false));
  EXPECT_EQ(this->sp_.Pub("t", 0, {}), 0);
  EXPECT_EQ(this->sp_.SubR("s", "t", SubPubRecorder(calls, true)), 1);
  EXPECT_EQ(this->sp_.Pub("t", 0, {}), 1);
  EXPECT_EQ(calls.size(), 2u);
}

TYPED_TEST(SubPubCommon, SessionCountsAndEmptyTopics) {
  auto fn = [](std::string_view, std::string_view, const Args&) { return true; };
  EXPECT_EQ(this->sp_.SubR("s1", "t", fn), 1);
  EXPECT_EQ(this->sp_.SubR("s2", "t", fn), 2);
  EXPECT_TRUE(this->sp_.Unsub("nobody", "t"));
  EXPECT_EQ(this->sp_.UnsubR("s1", "t"), 1);
  EXPECT_EQ(this->sp_.UnsubR("s2", "t"), 0);
  EXPECT_EQ(this->sp_.UnsubR("s2", "t"), -1);
  EXPECT_FALSE(this->sp_.Unsub("s2", "t"));
  EXPECT_EQ(this->sp_.Pub("t", 0, {}), 0);

  // Sub and Unsub ignore the empty topic; SubR and UnsubR take it.
  this->sp_.Sub("s", "", fn);
  EXPECT_EQ(this->sp_.Pub("", 0, {}), 0);
  EXPECT_EQ(this->sp_.SubR("s", "", fn), 1);
  EXPECT_EQ(this->sp_.Pub("", 0, {}), 1);
  EXPECT_FALSE(this->sp_.Unsub("s", ""));
  EXPECT_EQ(this->sp_.Pub("", 0, {}), 1);
  EXPECT_EQ(this->sp_.UnsubR("s", ""), 0);
  EXPECT_EQ(this->sp_.Pub("", 0, {}), 0);
}

TYPED_TEST(SubPubCommon, EmptyCallbackPanicsBeforeAnythingIsStored) {
  for (bool with_r : {false, true}) {
    try {
      if (with_r) {
        this->sp_.SubR("s", "t", nullptr);
      } else {
        this->sp_.Sub("s", "t", nullptr);
      }
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), "xxx");
    }
  }
  EXPECT_EQ(this->sp_.UnsubR("s", "t"), -1);
}

TYPED_TEST(SubPubCommon, CallbacksMayChangeSubscriptionsWhilePublishing) {
  std::vector<std::string> calls;
  auto& sp = this->sp_;
  sp.Sub("late", "t2", SubPubRecorder(calls, true));
  sp.Sub("first", "t", [&](std::string_view, std::string_view, const Args&) {
    calls.push_back("first");
    sp.Sub("joined", "t", SubPubRecorder(calls, true));  // not reached by this publication
    sp.Unsub("second", "t");                             // still called by this publication
    sp.Pub("t2", 0, {});
    return true;
  });
  sp.Sub("second", "t", SubPubRecorder(calls, true));
  EXPECT_EQ(sp.Pub("t", 0, {}), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "late@t2", "second@t"}));
  calls.clear();
  sp.Unsub("first", "t");
  EXPECT_EQ(sp.Pub("t", 0, {}), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"joined@t"}));
}

TYPED_TEST(SubPubCommon, APanickingCallbackReachesThePublisherAndLeavesNoLockHeld) {
  auto& sp = this->sp_;
  sp.Sub("s", "t",
         [](std::string_view, std::string_view, const Args&) -> bool { throw Panic("boom"); });
  EXPECT_THROW(sp.Pub("t", 0, {}), Panic);
  EXPECT_EQ(sp.UnsubR("s", "t"), 0);
}

TYPED_TEST(SubPubCommon, ConcurrentPublishersAndSubscribers) {
  auto& sp = this->sp_;
  std::atomic<int> delivered{0};
  auto count = [&](std::string_view, std::string_view, const Args&) {
    delivered.fetch_add(1);
    return true;
  };
  sp.Sub("steady", "t", count);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n)
        EXPECT_GE(sp.Pub("t", 0, {Value(n)}), 1);
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 500; ++n) {
      sp.Sub("churn", "t", count);
      sp.Unsub("churn", "t");
    }
  });
  for (auto& t : threads)
    t.join();
  EXPECT_GE(delivered.load(), 2000);
  EXPECT_EQ(sp.UnsubR("steady", "t"), 0);
}

}  // namespace
}  // namespace ostrel::subpub
