// The wildcard stream router: filter matching, per-session reference counts on channels,
// publish handles, idle-channel clean-up and its texts.
#include "sp/sputils/subscribe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "goutils/utils/time_wheel.h"
#include "ostrel/panic.h"
#include "sp/sputils/channel_cleaner.h"

namespace sp::sputils {
namespace {

// Records every call it gets as "session@topic".
struct CallLog {
  SubFunc Fn(bool accept = true) {
    return [this, accept](std::string_view id, std::string_view topic, const ostrel::Args&) {
      calls.push_back(std::string(id) + "@" + std::string(topic));
      return accept;
    };
  }
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

TEST(SputilsSubscribe, FilterMatching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"a/#", "a", true},       {"a/#", "a/b", true},     {"a/#", "a/b/c", true},
      {"a/#", "b", false},      {"a/+", "a/b", true},     {"a/+", "a/", true},
      {"a/+", "a", false},      {"a/+", "a/b/c", false},  {"#", "", true},
      {"#", "x/y/z", true},     {"+", "x", true},         {"+", "", true},
      {"+", "x/y", false},      {"a+/b", "a+/b", true},   {"a+/b", "ax/b", false},
      {"#x", "#x", true},       {"#x", "y", false},       {"a/#/c", "a/x", true},
      {"a/#/c", "a/x/y", true}, {"a//b", "a//b", true},   {"a//b", "a/b", false},
      {"/a", "/a", true},       {"/a", "a", false},       {"DATA", "DATA", true},
      {"DATA", "data", false},  {"a/+/c", "a/b/c", true}, {"a/+/c", "a/b/d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " vs '" + c.topic + "'");
    const int want = c.match ? 1 : 0;
    // Matched at publication, through a channel made before the filter, and through one
    // made after it: all three agree.
    Subscribe sp;
    CallLog log;
    auto before = sp.CheckGetPubChannelAddRef(c.topic);
    ASSERT_EQ(sp.Sub("s", c.filter, log.Fn()), 1);
    EXPECT_EQ(sp.Pub(c.topic, 0, {}), want);
    EXPECT_EQ(before->Pub(0, {}), want);
    Subscribe later;
    ASSERT_EQ(later.Sub("s", c.filter, log.Fn()), 1);
    EXPECT_EQ(later.Pub(c.topic, 0, {}), want);
    EXPECT_EQ(later.CheckGetPubChannelAddRef(c.topic)->Pub(0, {}), want);
  }
}

TEST(SputilsSubscribe, SessionOnOverlappingFiltersIsCalledOnce) {
  Subscribe sp;
  CallLog log;
  sp.Sub("s", "a/+", log.Fn());
  sp.Sub("s", "a/#", log.Fn());
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"s@a/b"});

  EXPECT_EQ(sp.Unsub("s", "a/+"), std::make_pair(0, true));
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
  EXPECT_EQ(sp.Unsub("s", "a/#"), std::make_pair(0, true));
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 0);
  EXPECT_TRUE(log.Take().size() == 1);
}

TEST(SputilsSubscribe, SubscribingTwiceCountsOnce) {
  Subscribe sp;
  CallLog log;
  sp.Pub("x/1", 0, {});  // a channel made before the subscriptions
  EXPECT_EQ(sp.Sub("s", "x/#", log.Fn()), 1);
  EXPECT_EQ(sp.Sub("s", "x/#", log.Fn()), 1);
  EXPECT_EQ(sp.Unsub("s", "x/#"), std::make_pair(0, true));
  EXPECT_EQ(sp.Pub("x/1", 0, {}), 0);
  EXPECT_EQ(sp.Pub("x/2", 0, {}), 0);
  EXPECT_TRUE(log.calls.empty());
}

TEST(SputilsSubscribe, SubscribingAgainReplacesTheCallbackOnExistingChannels) {
  Subscribe sp;
  CallLog old_log, new_log;
  sp.Sub("s", "x/+", old_log.Fn());
  sp.Pub("x/1", 0, {});
  sp.Sub("s", "x/+", new_log.Fn());
  sp.Pub("x/1", 0, {});
  sp.Pub("x/2", 0, {});
  EXPECT_EQ(old_log.Take(), std::vector<std::string>{"s@x/1"});
  EXPECT_EQ(new_log.Take(), (std::vector<std::string>{"s@x/1", "s@x/2"}));
}

TEST(SputilsSubscribe, UnsubResults) {
  Subscribe sp;
  CallLog log;
  sp.Sub("a", "t", log.Fn());
  sp.Sub("b", "t", log.Fn());
  EXPECT_EQ(sp.Unsub("nobody", "t"), std::make_pair(2, false));
  EXPECT_EQ(sp.Pub("t", 0, {}), 2);
  EXPECT_EQ(sp.Unsub("a", ""), std::make_pair(-1, false));
  EXPECT_EQ(sp.Unsub("a", "absent"), std::make_pair(-1, false));
  EXPECT_EQ(sp.Unsub("a", "t"), std::make_pair(1, true));
  EXPECT_EQ(sp.Unsub("b", "t"), std::make_pair(0, true));
  EXPECT_EQ(sp.Unsub("b", "t"), std::make_pair(-1, false));
  EXPECT_EQ(sp.Sub("a", "", log.Fn()), 0);
  EXPECT_EQ(sp.TopicCount(), 0);
}

TEST(SputilsSubscribe, MaxStopsAfterThatManyAccepted) {
  Subscribe sp;
  CallLog log;
  sp.Sub("a", "t", log.Fn(false));
  sp.Sub("b", "t", log.Fn());
  sp.Sub("c", "t", log.Fn());
  EXPECT_EQ(sp.Pub("t", 1, {}), 1);
  // Sessions are called in byte order of their ids; a refusal neither counts nor stops.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"a@t", "b@t"}));
  EXPECT_EQ(sp.Pub("t", 0, {}), 2);
  EXPECT_EQ(log.Take().size(), 3u);
}

TEST(SputilsSubscribe, OnlyTopicsAFilterNamesKeepAChannel) {
  Subscribe sp;
  CallLog log;
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 0);
  sp.Sub("s", "a/#", log.Fn());
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
  EXPECT_EQ(sp.Status(), "subTopicN:1, channel:0, topicSessN:1");
  sp.Sub("s", "a/b", log.Fn());
  EXPECT_EQ(sp.Status(), "subTopicN:2, channel:0, topicSessN:2");
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);  // from its first publication on
  EXPECT_EQ(sp.Status(), "subTopicN:2, channel:1, topicSessN:2");
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"s@a/b", "s@a/b"}));
}

TEST(SputilsSubscribe, PublishHandleReferences) {
  Subscribe sp;
  CallLog log;
  auto h = sp.CheckGetPubChannelAddRef("DATA");
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:1, topicSessN:0");
  EXPECT_TRUE(sp.CheckClosePubChannelDecRef(h));
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:0, topicSessN:0");
  EXPECT_FALSE(sp.CheckClosePubChannelDecRef(h));  // nothing left to give back

  h = sp.CheckGetPubChannelAddRef("DATA");
  sp.Sub("s", "DATA", log.Fn());
  EXPECT_FALSE(sp.CheckClosePubChannelDecRef(h));
  EXPECT_EQ(sp.Pub("DATA", 0, {}), 1);
  EXPECT_EQ(sp.Unsub("s", "DATA"), std::make_pair(0, true));
  // Unsub never removes a channel; with no reference left it waits for the clean-up.
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:1, topicSessN:0");
  EXPECT_TRUE(sp.ClosePubChannel("DATA"));

  Subscribe other;
  auto foreign = other.CheckGetPubChannelAddRef("DATA");
  EXPECT_FALSE(sp.CheckClosePubChannelDecRef(foreign));
  EXPECT_FALSE(sp.CheckClosePubChannelDecRef(nullptr));
}

TEST(SputilsSubscribe, HandleSessionsAreReachedOnlyThroughTheChannel) {
  Subscribe sp;
  CallLog log;
  auto fanout = sp.CheckGetPubChannelAddRef("__dispAll");
  EXPECT_EQ(fanout->Sub("7", log.Fn()), 1);
  EXPECT_EQ(fanout->Sub("8", log.Fn()), 2);
  EXPECT_EQ(fanout->Sub("8", log.Fn()), 2);  // counted twice, listed once
  EXPECT_EQ(sp.Count(), 0);
  EXPECT_EQ(fanout->Pub(0, {}), 2);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"7@__dispAll", "8@__dispAll"}));
  EXPECT_EQ(sp.Pub("__dispAll", 0, {}), 2);
  EXPECT_EQ(fanout->Unsub("8"), 2);
  EXPECT_EQ(fanout->Unsub("8"), 1);
  EXPECT_EQ(fanout->Unsub("7"), 0);
  EXPECT_EQ(fanout->Unsub("7"), 0);
  EXPECT_TRUE(sp.CheckClosePubChannelDecRef(fanout));
}

TEST(SputilsSubscribe, FreedChannelPublishesToNobody) {
  Subscribe sp;
  CallLog log;
  auto h = sp.CheckGetPubChannelAddRef("t");
  EXPECT_EQ(h->Pub(0, {}), 0);
  EXPECT_TRUE(sp.ClosePubChannel("t"));  // no session: freed whatever its references
  sp.Sub("s", "t", log.Fn());
  EXPECT_EQ(h->Pub(0, {}), 0);
  EXPECT_EQ(sp.Pub("t", 0, {}), 1);
}

// A channel of a topic that a filter named stays when the filter's sessions go; the
// clean-up frees it once idle.
void LeaveIdleChannel(Subscribe& sp, const std::string& topic) {
  CallLog log;
  sp.Sub("gone", topic, log.Fn());
  sp.Pub(topic, 0, {});
  EXPECT_EQ(sp.Unsub("gone", topic), std::make_pair(0, true));
}

TEST(SputilsSubscribe, CleanChannelsFreesOnlyIdleUnheldChannels) {
  ostrel::ManualClock clock;
  Subscribe sp(clock);
  CallLog log;
  sp.Sub("s", "kept/by/session", log.Fn());
  sp.Pub("kept/by/session", 0, {});
  auto h = sp.CheckGetPubChannelAddRef("kept/by/handle");
  h->Pub(0, {});
  LeaveIdleChannel(sp, "idle");
  clock.Advance(std::chrono::seconds(600));
  LeaveIdleChannel(sp, "fresh");
  EXPECT_EQ(sp.CleanChannels(), 0);  // 600 s is not yet idle
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(sp.CleanChannels(), 1);
  EXPECT_EQ(sp.Status(), "subTopicN:1, channel:3, topicSessN:1");
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(sp.CleanChannels(), 1);  // "fresh"
  EXPECT_EQ(sp.Pub("kept/by/session", 0, {}), 1);
}

TEST(SputilsSubscribe, CloseTakesFilterSessionsOffButKeepsHandleSessions) {
  Subscribe sp;
  CallLog log;
  sp.Sub("s", "t/#", log.Fn());
  auto h = sp.CheckGetPubChannelAddRef("t/x");
  h->Sub("direct", log.Fn());
  EXPECT_EQ(h->Pub(0, {}), 2);
  EXPECT_EQ(sp.Close(), nullptr);
  EXPECT_EQ(sp.TopicCount(), 0);
  log.Take();
  EXPECT_EQ(h->Pub(0, {}), 1);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"direct@t/x"});
}

TEST(SputilsSubscribe, CountsAndTexts) {
  Subscribe sp;
  CallLog log;
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:0, topicSessN:0");
  EXPECT_EQ(sp.StatusDetail(), "topic:0");
  sp.Sub("p1", "evt/notify", log.Fn());
  sp.Sub("p1", "DATA", log.Fn());
  sp.Sub("p2", "DATA", log.Fn());
  sp.Pub("DATA", 0, {});
  EXPECT_EQ(sp.Status(), "subTopicN:2, channel:1, topicSessN:3");
  EXPECT_EQ(sp.StatusDetail(), "topic:2,DATA:2,evt/notify:1");
  EXPECT_EQ(sp.GetTopicSubCount("DATA"), 2);
  EXPECT_EQ(sp.GetTopicSubCount("none"), 0);
  EXPECT_EQ(sp.TopicCount(), 2);
  EXPECT_EQ(sp.Count(), 3);
}

TEST(SputilsSubscribe, NilCallbackIsAFaultThatChangesNothing) {
  Subscribe sp;
  try {
    sp.Sub("s", "t", nullptr);
    FAIL() << "no panic";
  } catch (const ostrel::Panic& p) {
    EXPECT_EQ(p.Message(), "callback is nil");
  }
  auto h = sp.CheckGetPubChannelAddRef("t");
  EXPECT_THROW(h->Sub("s", nullptr), ostrel::Panic);
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:1, topicSessN:0");
  EXPECT_EQ(sp.Pub("t", 0, {}), 0);  // the router's lock was not left held
}

TEST(SputilsSubscribe, CallbacksMayUseTheirRouter) {
  Subscribe sp;
  CallLog log;
  sp.Sub("echo", "in", [&](std::string_view, std::string_view, const ostrel::Args& args) {
    sp.Sub("late", "out", log.Fn());
    return sp.Pub("out", 0, args) == 1;
  });
  EXPECT_EQ(sp.Pub("in", 0, {}), 1);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"late@out"});
}

TEST(SputilsSubscribe, ValuesReachEverySessionUncopied) {
  Subscribe sp;
  std::vector<const std::uint8_t*> seen;
  for (const char* id : {"a", "b", "c"}) {
    sp.Sub(id, "DATA", [&](std::string_view, std::string_view, const ostrel::Args& args) {
      seen.push_back(args[1].AsBytes().data());
      return true;
    });
  }
  const std::string block(1024, 'x');
  const ostrel::Args args{ostrel::Value(0), ostrel::Value(ostrel::Bytes::Copy(block)),
                          ostrel::Value("src")};
  EXPECT_EQ(sp.Pub("DATA", 0, args), 3);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto* p : seen)
    EXPECT_EQ(p, args[1].AsBytes().data());
}

TEST(SputilsSubscribe, RoutersJoinTheCleanerAndLeaveWhenDestroyed) {
  goutils::utils::TimeWheel wheel(std::chrono::milliseconds(100), 64);
  ChannelCleaner cleaner(wheel);
  ostrel::ManualClock clock;
  auto a = NewSubscribe(clock, &cleaner);
  {
    Subscribe b(clock, &cleaner);
    EXPECT_EQ(cleaner.RouterCount(), 2u);
    LeaveIdleChannel(b, "gone");
  }
  EXPECT_EQ(cleaner.RouterCount(), 1u);
  LeaveIdleChannel(*a, "idle");
  EXPECT_EQ(cleaner.Sweep(), 0);
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(cleaner.Sweep(), 1);
}

TEST(SputilsSubscribe, SessionsAreCalledInIdOrderHoweverTheyCame) {
  Subscribe sp;
  CallLog log;
  sp.Sub("m", "t/x", log.Fn());
  sp.Sub("b", "t/+", log.Fn());
  sp.Sub("z", "#", log.Fn());
  sp.Sub("a", "t/#", log.Fn());
  sp.Sub("a", "t/x", log.Fn());  // a second way to the same session
  auto h = sp.CheckGetPubChannelAddRef("t/x");
  h->Sub("k", log.Fn());
  const std::vector<std::string> want{"a@t/x", "b@t/x", "k@t/x", "m@t/x", "z@t/x"};
  EXPECT_EQ(h->Pub(0, {}), 5);
  EXPECT_EQ(log.Take(), want);
  EXPECT_EQ(sp.Pub("t/x", 0, {}), 5);
  EXPECT_EQ(log.Take(), want);
  // A topic with no channel merges the filters' sessions in the same order.
  EXPECT_EQ(sp.Pub("t/y", 0, {}), 3);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"a@t/y", "b@t/y", "z@t/y"}));
  EXPECT_EQ(sp.Pub("t/y", 2, {}), 2);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"a@t/y", "b@t/y"}));
}

TEST(SputilsSubscribe, ASessionReachedSeveralWaysIsCalledWithItsEarliestSubscription) {
  Subscribe sp;
  CallLog first, second, direct;
  auto h = sp.CheckGetPubChannelAddRef("t/x");
  sp.Sub("s", "t/+", first.Fn());
  sp.Sub("s", "#", second.Fn());
  h->Sub("s", direct.Fn());
  for (const char* topic : {"t/x", "t/y"})
    EXPECT_EQ(sp.Pub(topic, 0, {}), 1);
  EXPECT_EQ(first.Take(), (std::vector<std::string>{"s@t/x", "s@t/y"}));
  // A callback whose subscription went is not called again.
  sp.Unsub("s", "t/+");
  for (const char* topic : {"t/x", "t/y"})
    EXPECT_EQ(sp.Pub(topic, 0, {}), 1);
  EXPECT_EQ(second.Take(), (std::vector<std::string>{"s@t/x", "s@t/y"}));
  sp.Unsub("s", "#");
  EXPECT_EQ(sp.Pub("t/x", 0, {}), 1);
  EXPECT_EQ(sp.Pub("t/y", 0, {}), 0);
  EXPECT_EQ(direct.Take(), std::vector<std::string>{"s@t/x"});
  EXPECT_TRUE(first.calls.empty());
  EXPECT_TRUE(second.calls.empty());
}

TEST(SputilsSubscribe, HandleUnsubTakesBackOnlyItsOwnSubscriptions) {
  Subscribe sp;
  CallLog log;
  auto h = sp.CheckGetPubChannelAddRef("DATA");
  sp.Sub("s", "#", log.Fn());
  EXPECT_EQ(h->Unsub("s"), 1);  // "s" came through a filter
  EXPECT_EQ(h->Pub(0, {}), 1);
  EXPECT_EQ(h->Sub("s", log.Fn()), 1);
  EXPECT_EQ(sp.Unsub("s", "#"), std::make_pair(0, true));
  EXPECT_EQ(h->Pub(0, {}), 1);
  EXPECT_EQ(h->Unsub("s"), 0);
  EXPECT_TRUE(sp.CheckClosePubChannelDecRef(h));
}

// A peer publishing on ever new topics while a wildcard filter takes them all: the topics
// leave no channels, so the tables that subscriptions change stay the size the subscribers
// made them, and every filter still gets what it matches.
TEST(SputilsSubscribe, TopicsPeersPickLeaveNothingBehindUnderAWildcardSubscriber) {
  Subscribe sp;
  std::size_t all = 0, keyed = 0, late = 0;
  sp.Sub("all", "#", [&](auto, auto, const auto&) {
    ++all;
    return true;
  });
  sp.Sub("keyed", "k/+", [&](auto, auto, const auto&) {
    ++keyed;
    return true;
  });
  sp.Sub("named", "k/7", [](auto, auto, const auto&) { return true; });
  auto data = sp.CheckGetPubChannelAddRef("DATA");
  constexpr int kTopics = 300000;
  for (int i = 0; i < kTopics; ++i)
    ASSERT_GE(sp.Pub("k/" + std::to_string(i), 0, {}), 2);
  EXPECT_EQ(all, static_cast<std::size_t>(kTopics));
  EXPECT_EQ(keyed, static_cast<std::size_t>(kTopics));
  EXPECT_EQ(sp.Status(), "subTopicN:3, channel:2, topicSessN:3");  // "DATA" and "k/7"
  EXPECT_EQ(sp.StatusDetail(), "topic:3,#:1,k/+:1,k/7:1");

  // Subscribing a matching filter now finds no topics to walk.
  EXPECT_EQ(sp.Sub("late", "k/+",
                   [&](auto, auto, const auto&) {
                     ++late;
                     return true;
                   }),
            2);
  EXPECT_EQ(sp.Pub("k/123456", 0, {}), 3);
  EXPECT_EQ(sp.Pub("k/7", 0, {}), 4);
  EXPECT_EQ(late, 2u);
  EXPECT_EQ(sp.Unsub("late", "k/+"), std::make_pair(1, true));
  EXPECT_EQ(sp.Unsub("all", "#"), std::make_pair(0, true));
  EXPECT_EQ(data->Pub(0, {}), 0);
  EXPECT_EQ(sp.Pub("k/1", 0, {}), 1);
  EXPECT_EQ(sp.Status(), "subTopicN:2, channel:2, topicSessN:2");
}

}  // namespace
}  // namespace sp::sputils
