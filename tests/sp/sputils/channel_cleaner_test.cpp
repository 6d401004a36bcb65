// The periodic clean-up of idle router channels, driven by a time wheel on a manual clock,
// and the routers' membership in the default cleaner.
#include "sp/sputils/channel_cleaner.h"

#include <gtest/gtest.h>

#include <string>

#include "goutils/utils/wheel_test_clock.h"
#include "sp/sputils/subscribe.h"

namespace sp::sputils {
namespace {

using namespace std::chrono_literals;

TEST(ChannelCleaner, WheelTaskFreesIdleChannels) {
  goutils::utils::testing_rig::WheelRig rig;
  rig.Start();
  ChannelCleaner cleaner(*rig.tw, 1s);
  Subscribe sp(rig.clock, &cleaner);
  auto held = sp.CheckGetPubChannelAddRef("held");
  // Channels of topics named by filters whose sessions have gone.
  for (int i = 0; i < 100; ++i) {
    const std::string topic = "named/topic/" + std::to_string(i);
    sp.Sub("s", topic,
           [](std::string_view, std::string_view, const ostrel::Args&) { return true; });
    sp.Pub(topic, 0, {});
    sp.Unsub("s", topic);
  }
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:101, topicSessN:0");
  rig.Step(20);  // sweeps that find nothing idle yet
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:101, topicSessN:0");
  rig.clock.Advance(601s);
  for (int i = 0; i < 40 && sp.Status() != "subTopicN:0, channel:1, topicSessN:0"; ++i)
    rig.Step();
  EXPECT_EQ(sp.Status(), "subTopicN:0, channel:1, topicSessN:0");
}

TEST(ChannelCleaner, DefaultCleanerTakesEveryRouter) {
  const std::size_t before = DefaultChannelCleaner().RouterCount();
  auto sp = NewSubscribe();
  EXPECT_EQ(DefaultChannelCleaner().RouterCount(), before + 1);
  sp.reset();
  EXPECT_EQ(DefaultChannelCleaner().RouterCount(), before);
}

}  // namespace
}  // namespace sp::sputils
