// Subscribe: which topics a route reaches, on topics published before and after the
// subscription, sessions reached through several routes, and the topic cache's clean-up.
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
    // Routes are matched on subscription against cached topics, and on a topic's first
    // publication against the routes: both must agree.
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

TEST(Subscribe, PublishedTopicsStayUntilClosedOrIdle) {
  ManualClock clock;
  Subscribe sp(clock);
  EXPECT_EQ(sp.Pub("nobody", 0, {}), 0);
  sp.Sub("s", "kept", SubscribeAccept);
  sp.Pub("kept", 0, {});
  EXPECT_EQ(sp.Status(), "subtopic-n:1, channel:2, sess:1");
  EXPECT_FALSE(sp.ClosePubChannel("kept"));
  EXPECT_TRUE(sp.ClosePubChannel("nobody"));
  EXPECT_FALSE(sp.ClosePubChannel("nobody"));

  sp.Pub("idle", 0, {});
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(sp.CleanChannels(), 0);
  sp.Pub("fresh", 0, {});
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(sp.CleanChannels(), 1);  // "idle"; "kept" has a session
  EXPECT_EQ(sp.Status(), "subtopic-n:1, channel:2, sess:1");
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(sp.CleanChannels(), 1);  // "fresh"
  EXPECT_EQ(sp.Pub("kept", 0, {}), 1);

  // A topic left by its last session becomes idle like any other.
  sp.Unsub("s", "kept");
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(sp.CleanChannels(), 1);
  EXPECT_EQ(sp.Status(), "subtopic-n:0, channel:0, sess:0");
}

// A route like "#" reaches every topic and so keeps every entry alive: with a bound, the half
// published longest ago is let go, and a topic let go is matched again when published.
TEST(Subscribe, ABoundOnTopicsLetsTheOldestHalfGo) {
  ManualClock clock;
  Subscribe sp(clock);
  sp.ConfigMaxTopics(4);
  std::vector<std::string> got;
  sp.Sub("s", "#", [&](std::string_view, std::string_view topic, const Args&) {
    got.emplace_back(topic);
    return true;
  });
  for (const char* t : {"a", "b", "c", "d"}) {
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(sp.Pub(t, 0, {}), 1);
  }
  EXPECT_EQ(sp.Status(), "subtopic-n:1, channel:4, sess:1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(sp.Pub("a", 0, {}), 1);  // kept, and now the latest
  EXPECT_EQ(sp.Pub("e", 0, {}), 1);  // lets "b" and "c" go
  EXPECT_EQ(sp.Status(), "subtopic-n:1, channel:3, sess:1");
  EXPECT_FALSE(sp.ClosePubChannel("b"));  // no entry to close
  EXPECT_EQ(sp.Pub("b", 0, {}), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "a", "e", "b"}));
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
  EXPECT_EQ(sp.Status(), "subtopic-n:0, channel:1, sess:0");
  sp.Sub("s", "a/#", SubscribeAccept);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
}

TEST(Subscribe, ResubscribingARouteReplacesTheCallbackOnCachedTopics) {
  Subscribe sp;
  sp.Pub("a/b", 0, {});
  sp.Sub("s", "a/#", [](std::string_view, std::string_view, const Args&) { return false; });
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 0);
  sp.Sub("s", "a/#", SubscribeAccept);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
}

}  // namespace
}  // namespace ostrel::subpub
