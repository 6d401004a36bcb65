// Subscribe: which topics a route reaches, on topics published before and after the
// subscription, sessions reached through several routes, and topics leaving no entries.
#include "ostrel/subpub/subscribe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::subpub {
namespace {

bool SubscribeAccept(std::string_view, std::string_view, const Args&) {
  return true;
}

TEST(Subscribe, RouteMatchingTable) {
  struct {
    const char* route;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/+/c", "a/b/c", true}, {"a/+/c", "a//c", true},
      {"a/+/c", "a/c", false},  {"a/+/c", "a/b/c/d", false},
      {"a/#", "a", true},       {"a/#", "a/", true},
      {"a/#", "a/b/c", true},   {"a/#", "b", false},
      {"a/#", "ab", false},     {"#", "", true},
      {"#", "x", true},         {"#", "x/y", true},
      {"#", "/a", true},        {"+", "x", true},
      {"+", "", true},          {"+", "x/y", false},
      {"+", "/", false},        {"/a", "/a", true},
      {"/a", "a", false},       {"a/#/z", "a/b/c", true},
      {"a/#/z", "b", false},    {"a+", "ab", false},
      {"a+", "a+", true},       {"#b", "x", false},
      {"#b", "#b", true},       {"A", "a", false},
      {"", "", true},           {"", "/", false},
      {"", "x", false},         {"a//b", "a//b", true},
      {"a//b", "a/b", false},   {"a/b", "a/b/", false},
      {"+/+", "a/b", true},
  };
  for (const auto& c : cases) {
    // A topic published before the subscription is reached like a new one.
    Subscribe sub_first;
    sub_first.SubR("s", c.route, SubscribeAccept);
    EXPECT_EQ(sub_first.Pub(c.topic, 0, {}), c.match ? 1 : 0)
        << c.route << " on " << c.topic << ", subscribed first";
    Subscribe pub_first;
    EXPECT_EQ(pub_first.Pub(c.topic, 0, {}), 0);
    pub_first.SubR("s", c.route, SubscribeAccept);
    EXPECT_EQ(pub_first.Pub(c.topic, 0, {}), c.match ? 1 : 0)
        << c.route << " on " << c.topic << ", published first";
  }
}

TEST(Subscribe, SessionOnSeveralRoutesIsCalledOnceUntilItsLastRouteGoes) {
  for (bool published_first : {false, true}) {
    Subscribe sp;
    if (published_first) sp.Pub("a/b", 0, {});
    int calls = 0;
    auto fn = [&](std::string_view, std::string_view, const Args&) {
      ++calls;
      return true;
    };
    sp.Sub("s", "a/#", fn);
    sp.Sub("s", "a/+", fn);
    EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sp.Unsub("s", "a/+"));
    EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
    EXPECT_TRUE(sp.Unsub("s", "a/#"));
    EXPECT_EQ(sp.Pub("a/b", 0, {}), 0);
    EXPECT_EQ(calls, 2);
  }
}

TEST(Subscribe, RouteHeldOnceAndUnsubOfARouteNotHeldKeepsTheSession) {
  Subscribe sp;
  sp.Pub("a/b", 0, {});
  sp.Sub("s", "a/#", SubscribeAccept);
  sp.Sub("s", "a/#", SubscribeAccept);  // held once: one Unsub removes it
  sp.Sub("other", "a/+", SubscribeAccept);
  EXPECT_TRUE(sp.Unsub("s", "a/+"));  // s never held a/+
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 2);
  EXPECT_EQ(sp.GetTopicSubCount("a/#"), 1);
  EXPECT_TRUE(sp.Unsub("s", "a/#"));
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
}

TEST(Subscribe, NewSessionReachesTopicsPublishedBeforeAndAfter) {
  Subscribe sp;
  std::vector<std::string> topics;
  sp.Pub("a/b", 0, {});
  sp.Sub("s", "a/#", [&](std::string_view, std::string_view topic, const Args&) {
    topics.emplace_back(topic);
    return true;
  });
  sp.Pub("a/b", 0, {});
  sp.Pub("a/c/d", 0, {});
  sp.Pub("b", 0, {});
  EXPECT_EQ(topics, (std::vector<std::string>{"a/b", "a/c/d"}));
}

TEST(Subscribe, PublishedTopicsLeaveNoEntries) {
  ManualClock clock;
  Subscribe sp(clock);
  sp.Sub("all", "#", SubscribeAccept);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(sp.Pub("peer/" + std::to_string(i), 0, {}), 1);
  sp.Sub("s", "kept", SubscribeAccept);
  EXPECT_EQ(sp.Pub("kept", 0, {}), 2);
  EXPECT_EQ(sp.Status(), "subtopic-n:2, channel:0, sess:2");
  EXPECT_FALSE(sp.ClosePubChannel("peer/1"));
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(sp.CleanChannels(), 0);
  EXPECT_EQ(sp.Pub("kept", 0, {}), 2);
}

TEST(Subscribe, CountsAndStatusDetail) {
  Subscribe sp;
  EXPECT_EQ(sp.StatusDetail(), "topic:0");
  sp.Sub("s1", "b/#", SubscribeAccept);
  sp.Sub("s2", "b/#", SubscribeAccept);
  sp.Sub("s1", "a", SubscribeAccept);
  EXPECT_EQ(sp.TopicCount(), 2);
  EXPECT_EQ(sp.Count(), 3);
  EXPECT_EQ(sp.GetTopicSubCount("b/#"), 2);
  EXPECT_EQ(sp.GetTopicSubCount("c"), 0);
  EXPECT_EQ(sp.StatusDetail(), "topic:2,a:1,b/#:2");
}

TEST(Subscribe, CloseDropsRoutesAndTheSessionsTheyLedTo) {
  Subscribe sp;
  sp.Sub("s", "a/#", SubscribeAccept);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
  EXPECT_EQ(sp.Close(), nullptr);
  EXPECT_EQ(sp.TopicCount(), 0);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 0);
  EXPECT_EQ(sp.Status(), "subtopic-n:0, channel:0, sess:0");
  sp.Sub("s", "a/#", SubscribeAccept);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
}

TEST(Subscribe, ResubscribingARouteReplacesTheCallback) {
  Subscribe sp;
  sp.Pub("a/b", 0, {});
  sp.Sub("s", "a/#", [](std::string_view, std::string_view, const Args&) { return false; });
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 0);
  sp.Sub("s", "a/#", SubscribeAccept);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
}

}  // namespace
}  // namespace ostrel::subpub
