// The NTRIP client connection against a real caster, RTKLIB's str2str: every byte of a
// generated RTCM 3 stream arrives in order, and a caster restart gives a reconnect no sooner
// than the minimum interval after which the stream resumes.
#include <gtest/gtest.h>

#include "caster_fixture.h"
#include "node_test_util.h"
#include "sp/ntrip/register.h"
#include "sp/sputils/sp_base_sub.h"
#include "testutil/str2str.h"
#include "testutil/threads.h"

namespace sp::ntrip {
namespace {

using namespace std::chrono_literals;
using testing::Conf;
using testing::Owner;
using testing::RtcmCounterCheck;
using testing::RtcmCounterStream;
using testutil::Eventually;
using testutil::FeedPaced;
using testutil::Str2StrCaster;

class Str2StrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNtrip();
    if (!Str2StrCaster::Available()) {
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        FAIL() << "str2str (rtklib) is missing";
      }
      GTEST_SKIP() << "str2str (rtklib) is not installed";
    }
  }
};

TEST_F(Str2StrTest, EveryByteArrivesInOrder) {
  Str2StrCaster caster("u", "p", "MP");
  ASSERT_TRUE(caster.Start());
  RtcmCounterCheck check;
  Owner owner;
  owner.OnData([&](std::string_view b) { check.Take(b); });
  sputils::SpBaseSub sub("plg");
  const auto conf =
      Conf({{"conntype", "ntripclient"}, {"connstr", "u:p@" + caster.Addr() + "/MP"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return !owner.With("evt/notify", 2).empty(); }));
  RtcmCounterStream stream(250);
  std::string all;
  for (int i = 0; i < 4000; ++i)
    all += stream.Next();
  ASSERT_TRUE(FeedPaced(caster, all, [&] { return check.Bytes(); }));
  ASSERT_TRUE(Eventually([&] { return check.Frames() == 4000; }, 60s)) << check.Frames();
  EXPECT_EQ(check.First(), 1u);
  EXPECT_EQ(check.Last(), 4000u);
  EXPECT_EQ(check.Gaps(), 0u);
  EXPECT_EQ(check.Junk(), 0u);
  EXPECT_EQ(owner.Data(), all);
  (void)sub.Close();
}

TEST_F(Str2StrTest, RestartedCasterIsDialledAfterTheIntervalAndTheStreamResumes) {
  Str2StrCaster caster("u", "p", "MP");
  ASSERT_TRUE(caster.Start());
  RtcmCounterCheck check;
  Owner owner;
  owner.OnData([&](std::string_view b) { check.Take(b); });
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.Addr() + "/MP"},
                          {"reconnectMinInterval", "1s"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  RtcmCounterStream stream(250);
  std::string first;
  for (int i = 0; i < 500; ++i)
    first += stream.Next();
  ASSERT_TRUE(FeedPaced(caster, first, [&] { return check.Bytes(); }));
  ASSERT_TRUE(Eventually([&] { return check.Frames() == 500; }, 30s));

  caster.Stop();
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 3).size() == 1; }));
  ASSERT_TRUE(
      Eventually([&] { return owner.With("evt/notify", 4).size() >= 2; }));  // refused dials
  ASSERT_TRUE(caster.Start());
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 2; }, 30s));

  // Dial outcomes (failed dials, logins) after the loss come at least the interval apart.
  std::vector<std::chrono::steady_clock::time_point> dials;
  for (const auto& d : owner.Got()) {
    if (d.topic == "evt/notify" && (d.Code() == 4 || d.Code() == 2)) dials.push_back(d.at);
  }
  ASSERT_GE(dials.size(), 4u);
  for (std::size_t i = 2; i < dials.size(); ++i)
    EXPECT_GE(dials[i] - dials[i - 1], 900ms) << i;

  check.NewRun();
  std::string second;
  for (int i = 0; i < 500; ++i)
    second += stream.Next();
  const std::uint64_t before = check.Bytes();
  ASSERT_TRUE(FeedPaced(caster, second, [&] { return check.Bytes() - before; }));
  ASSERT_TRUE(Eventually([&] { return check.Frames() == 1000; }, 30s)) << check.Frames();
  EXPECT_EQ(check.Last(), 1000u);
  EXPECT_EQ(check.Gaps(), 0u);
  EXPECT_EQ(check.Junk(), 0u);
  (void)sub.Close();
}

}  // namespace
}  // namespace sp::ntrip
