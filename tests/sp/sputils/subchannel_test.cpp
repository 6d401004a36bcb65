// The exact-name stream router: channels made by the first session and freed by the last,
// results of Sub and Unsub, publishing without making channels, and the status text.
#include "sp/sputils/subchannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/panic.h"

namespace sp::sputils {
namespace {

bool SputilsAccept(std::string_view, std::string_view, const ostrel::Args&) {
  return true;
}

TEST(SputilsSubchannel, SessionsComeAndGo) {
  Subchannel sc;
  EXPECT_EQ(sc.Sub("a", "7", SputilsAccept), 1);
  EXPECT_EQ(sc.Sub("b", "7", SputilsAccept), 2);
  EXPECT_EQ(sc.Sub("b", "7", SputilsAccept), 2);  // replaced, not added
  EXPECT_EQ(sc.Sub("a", "8", SputilsAccept), 1);
  EXPECT_EQ(sc.Status(), "subtopic-n:2, channel:2, alive:2");
  EXPECT_EQ(sc.Pub("7", 0, {}), 2);
  EXPECT_EQ(sc.Pub("7", 1, {}), 1);
  EXPECT_EQ(sc.Pub("7/#", 0, {}), 0);
  EXPECT_EQ(sc.Pub("absent", 0, {}), 0);
  EXPECT_EQ(sc.GetChannelCount(), 2);  // publishing makes no channel

  EXPECT_EQ(sc.Unsub("nobody", "7"), std::make_pair(2, true));
  EXPECT_EQ(sc.Unsub("a", "7"), std::make_pair(1, true));
  EXPECT_EQ(sc.Unsub("b", "7"), std::make_pair(0, false));
  EXPECT_EQ(sc.Unsub("b", "7"), std::make_pair(-1, false));
  EXPECT_EQ(sc.GetChannelSessionCount("7"), 0);
  EXPECT_EQ(sc.GetChannelSessionCount("8"), 1);
  EXPECT_EQ(sc.Status(), "subtopic-n:1, channel:1, alive:1");
}

TEST(SputilsSubchannel, ChannelStaysAliveWhileAPublisherHoldsItsSnapshot) {
  Subchannel sc;
  std::string inside;
  sc.Sub("only", "c", [&](std::string_view id, std::string_view name, const ostrel::Args&) {
    EXPECT_EQ(sc.Unsub(id, name), std::make_pair(0, false));
    inside = sc.Status();
    return true;
  });
  EXPECT_EQ(sc.Pub("c", 0, {}), 1);
  EXPECT_EQ(inside, "subtopic-n:0, channel:0, alive:1");
  EXPECT_EQ(sc.Status(), "subtopic-n:0, channel:0, alive:0");
}

TEST(SputilsSubchannel, FreeingOperationsFindNothingWithSessions) {
  ostrel::ManualClock clock;
  Subchannel sc(clock);
  sc.Sub("s", "", SputilsAccept);  // the empty name is a channel like any other
  EXPECT_EQ(sc.Pub("", 0, {}), 1);
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(sc.CleanChannels(), 0);
  EXPECT_FALSE(sc.ClosePubChannel(""));
  EXPECT_EQ(sc.Close(), nullptr);
  EXPECT_EQ(sc.GetChannelCount(), 1);
  EXPECT_THROW(sc.Sub("s", "x", nullptr), ostrel::Panic);
  EXPECT_EQ(sc.GetChannelCount(), 1);
}

}  // namespace
}  // namespace sp::sputils
