// Subchannel: exact topics only, topics made by subscriptions and removed by the last
// session's leaving, and its status text.
#include "ostrel/subpub/subchannel.h"

#include <gtest/gtest.h>

namespace ostrel::subpub {
namespace {

bool SubchannelAccept(std::string_view, std::string_view, const Args&) {
  return true;
}

TEST(Subchannel, ExactTopicsOnly) {
  Subchannel sp;
  sp.Sub("s", "a/b", SubchannelAccept);
  sp.Sub("w", "a/#", SubchannelAccept);
  sp.Sub("p", "+", SubchannelAccept);
  EXPECT_EQ(sp.Pub("a/b", 0, {}), 1);
  EXPECT_EQ(sp.Pub("a/#", 0, {}), 1);
  EXPECT_EQ(sp.Pub("a", 0, {}), 0);
  EXPECT_EQ(sp.Pub("A/B", 0, {}), 0);
  EXPECT_EQ(sp.GetChannelCount(), 3);  // publishing unknown topics makes no entries
}

TEST(Subchannel, TopicsLiveWhileTheyHaveSessions) {
  ManualClock clock;
  Subchannel sp(clock);
  sp.Sub("s1", "t1", SubchannelAccept);
  sp.Sub("s2", "t1", SubchannelAccept);
  sp.Sub("s1", "t2", SubchannelAccept);
  EXPECT_EQ(sp.Status(), "subtopic-n:2, channel:2, alive:2");
  EXPECT_EQ(sp.GetChannelSessionCount("t1"), 2);
  EXPECT_FALSE(sp.ClosePubChannel("t1"));
  sp.Pub("t1", 0, {});
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(sp.CleanChannels(), 0);
  EXPECT_EQ(sp.Close(), nullptr);
  EXPECT_EQ(sp.GetChannelCount(), 2);

  EXPECT_TRUE(sp.Unsub("s1", "t2"));
  EXPECT_EQ(sp.GetChannelSessionCount("t2"), 0);
  EXPECT_EQ(sp.UnsubR("s1", "t2"), -1);
  EXPECT_EQ(sp.Status(), "subtopic-n:1, channel:1, alive:1");
}

}  // namespace
}  // namespace ostrel::subpub
