// The cell unpack plug-in against the shared redis-server: packets in on one channel, each
// near main site's stream out on its own, malformed packets counted and dropped, a failed
// publish never reported as a success, and the station list with a manual clock.
#include "pkg/cellpull/cell_unpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gnss/gps_time.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/timeutil.h"
#include "pkg/cellpull/cell_unpack_test_frames.h"
#include "pkg/cellpull/register.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/ntrip/node_test_util.h"
#include "sp/redis/redis_sp_client.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"
#include "testutil/servers.h"

namespace pkg::cellpull {
namespace {

using namespace unpacktest;
using myproj::wrapper::SuperValue;
using ostrel::Value;
using sp::mqttv5::Unique;
using sp::testservers::Recorder;
using testutil::Eventually;

constexpr const char* kStamp = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]";

std::shared_ptr<SuperValue> Status(PlgCellUnPack& plug, const std::string& query) {
  return plug.DoStatusRequestRequest({Value(query)}).As<SuperValue>();
}

// "id:recvT|rtcmT|rtcmDelays|blh1005|xyz1005|last" per row of the station list.
std::vector<std::string> Rows(PlgCellUnPack& plug, const std::string& query) {
  std::vector<std::string> out;
  const auto list = Status(plug, query);
  if (!list) return out;
  for (std::int64_t i = 0; i < list->Count(); ++i) {
    const SuperValue row = list->ValueByIndex(i);
    EXPECT_EQ(row.AsInt64("sn", 0), i + 1);
    out.push_back(row.AsString("id", "") + ":" + row.AsString("recvT", "") + "|" +
                  row.AsString("rtcmT", "") + "|" + row.AsString("rtcmDelays", "") + "|" +
                  row.AsString("blh1005", "") + "|" + row.AsString("xyz1005", "") + "|" +
                  row.AsString("last", ""));
  }
  return out;
}

// Rows without their delay column, which runs on the wall clock.
std::vector<std::string> WithoutDelays(std::vector<std::string> rows) {
  for (std::string& row : rows) {
    const std::size_t from = row.find('|', row.find('|') + 1) + 1;
    row.replace(from, row.find('|', from) - from, "*");
  }
  return rows;
}

class CellUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plg::plgbase::RegisterPlgBase();
    sp::redis::Register();
    RegisterCellPull();
    PEX_SHARED_SERVER_OR_SKIP(addr_, "PEX_REDIS_ADDR");
  }
  // Settings of a half on the server at `addr` (the shared one when empty).
  std::string Redis(const std::string& key, const std::string& value,
                    const std::string& addr = "") const {
    return R"({"conntype":"redis","connstr":")" + (addr.empty() ? addr_ : addr) + R"(",")" + key +
           R"(":")" + value + R"("})";
  }
  std::string RedisText(const std::string& topic) const {
    return "conntype=redis&connstr=" + addr_ + "&topic=" + topic;
  }
  static SuperValue Conf(const std::string& json) {
    return myproj::wrapper::NewSVObjectFromBufIfErrThenNewCache(json, false);
  }
  std::string addr_;
};

TEST_F(CellUnpackTest, PacketsInOnAChannelStreamsOutPerMainSite) {
  const std::string in = Unique("unpack-in");
  const std::string out = Unique("unpack-out") + "/";
  const std::string decl = R"({"id":"unpack-e2e","type":"plgs.zavvrs.cellunpack","conf":{)"
                           R"("subconf":)" +
                           Redis("topic", in) + R"(,"pubconf":)" + Redis("topicprefix", out) + "}}";
  const plg::plgbase::PlugLoadResult loaded = plg::plgbase::PlgCheckReloadFromJSONStr(decl);
  ASSERT_EQ(loaded.err, nullptr) << loaded.err->Error();
  auto plug = std::dynamic_pointer_cast<PlgCellUnPack>(loaded.obj);
  ASSERT_NE(plug, nullptr);

  // One watcher per site channel: the connection routes by exact channel names.
  Recorder seen;
  std::vector<std::unique_ptr<sp::sputils::SpBaseSub>> watch;
  for (const char* site : {"A", "B", "C", "Z"}) {
    watch.push_back(std::make_unique<sp::sputils::SpBaseSub>("watch"));
    ASSERT_EQ(watch.back()->ReloadConfString(RedisText(out + site), seen.Fn()), nullptr);
  }
  sp::sputils::SpBasePub feed("feed");
  ASSERT_EQ(feed.ReloadConfString(RedisText(in), nullptr), nullptr);
  // The subscriptions are live once a publication has reached them, not merely the server
  // (which counts any other pattern that matches too); an empty packet is dropped.
  ASSERT_TRUE(Eventually([&] {
    (void)feed.Pub("", 0, {Value(ostrel::Bytes())});  // again until one is counted
    return plug->RecvMonitor()->CurrN.load() > 0;
  }));
  for (const char* site : {"A", "B", "C", "Z"}) {
    const std::string channel = out + site;
    ASSERT_TRUE(Eventually([&] {
      (void)feed.Pub(channel, 0, {Value("probe")});  // as above
      return seen.Count(channel + ":0|probe|" + channel) > 0;
    }));
  }
  auto count = [&](const char* site) {
    const std::string channel = out + site;
    return seen.CountPrefix(channel + ":") - seen.Count(channel + ":0|probe|" + channel);
  };

  const Buf sta = StationFrame(), msm = MsmFrame(5000);
  Buf bad = msm;
  bad[5] ^= 0x40;
  const std::vector<Buf> packets = {
      Packet("s1=A&d1=3000&f=1&id=7", {sta, msm}),
      Packet("s1=B&d1=3000.01&f=1", {msm}),
      Packet("s1=C&d1=1&f=1", {sta, bad}),
      Packet("d1=1&f=1", {msm}),
      Packet("s1=Z&d1=2.5&f=1"),  // exactly L + 1 bytes
  };
  std::int64_t sent = 0;
  for (const Buf& p : packets) {
    ASSERT_EQ(feed.Pub("", 0, {Value(ostrel::Bytes::Copy(p))}), 1);
    sent += static_cast<std::int64_t>(p.size());
  }
  // One task processes them in order: once Z is out, the others have been decided.
  const auto msg10 = [](std::string_view info) {
    Buf m = {0x00, 0xA0};
    m.insert(m.end(), info.begin(), info.end());
    return Frame(m);
  };
  const std::string z_line = out + "Z:0|" + Str(msg10("s1=Z&d1=2.5&f=1")) + "|" + out + "Z";
  ASSERT_TRUE(seen.Wait(z_line)) << seen.Dump();
  EXPECT_EQ(seen.Count(out + "A:0|" + Str(Cat({msg10("s1=A&d1=3000&f=1&id=7"), sta, msm})) + "|" +
                       out + "A"),
            1)
      << seen.Dump();
  EXPECT_EQ(count("A"), 1) << seen.Dump();
  EXPECT_EQ(count("B"), 0) << seen.Dump();
  EXPECT_EQ(count("C"), 0) << seen.Dump();
  EXPECT_EQ(count("Z"), 1) << seen.Dump();

  // The subscriber can see Z before the task has counted it.
  ASSERT_TRUE(Eventually([&] { return plug->LastPubMsg().find("[Z]") != std::string::npos; }));
  EXPECT_EQ(plug->BadPackets(), 1);
  EXPECT_EQ(plug->RecvMonitor()->CurrSize.load(), sent);
  EXPECT_EQ(plug->PubMonitor()->CurrN.load(), 2);
  const auto status = Status(*plug, "type=99");
  ASSERT_NE(status, nullptr);
  EXPECT_THAT(status->AsString("pubmsg", ""),
              ::testing::MatchesRegex(std::string(kStamp) + "\\[Z\\]推送成功"));
  EXPECT_EQ(status->AsInt64("badpack", -1), 1);
  EXPECT_EQ(status->AsInt64("monitorFlag", -1), 1);
  for (const char* key : {"msgShowLvl", "recvM", "sub", "pubM", "pub", "task", "now"})
    EXPECT_TRUE(status->Exists(key)) << key;

  // B is recorded though not published; C (malformed) and the packet without s1 are not.
  const std::vector<std::string> rows = Rows(*plug, "type=1&sortflag=1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("A:"));
  EXPECT_THAT(rows[0], ::testing::EndsWith(
                           "|30.500000,114.250000,20.00|-2259097.6895,5015010.9081,3218264.6964|"
                           "d1=3000&f=1&id=7&s1=A"));
  EXPECT_THAT(rows[1], ::testing::StartsWith("B:"));
  EXPECT_THAT(rows[1], ::testing::EndsWith("|0.000000,0.000000,0.00|0.0000,0.0000,0.0000|"
                                           "d1=3000.01&f=1&s1=B"));
  EXPECT_THAT(rows[2], ::testing::StartsWith("Z:"));
  EXPECT_THAT(rows[2], ::testing::HasSubstr("|0001-01-01 00:00:00|9999.0(s)|"));

  plg::plgbase::PlgLoadCloseConfEx("unpack-e2e", 1);
  EXPECT_EQ(plg::plgbase::FindPluginByID("unpack-e2e"), nullptr);
}

TEST_F(CellUnpackTest, AFailedPublishIsNeverASuccess) {
  auto plug = std::make_shared<PlgCellUnPack>("unpack-fail");
  const Buf packet = Packet("s1=A&d1=1&f=1", {MsmFrame(5000)});
  struct Case {
    const char* name;
    std::string pubconf;
    const char* outcome;
    std::int64_t published;
  };
  const Case cases[] = {
      {"no publishing half", "", "推送失败", 0},
      {"server down", Redis("topic", "x", "127.0.0.1:1"), "推送失败", 0},
      // A publish nobody listens to still went out.
      {"server up", Redis("topicprefix", Unique("unpack-fail") + "/"), "推送成功", 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(plug->ReloadConf(Conf(c.pubconf.empty() ? "{}" : R"({"pubconf":)" + c.pubconf + "}")),
              nullptr);
    if (!c.pubconf.empty()) {
      // The connection finds out in the background whether its server answers; until then a
      // block is taken on trust.
      ASSERT_TRUE(Eventually([&] {
        plug->ProcessPacket(ostrel::Bytes::Copy(packet));
        return plug->LastPubMsg().find(c.outcome) != std::string::npos;
      })) << c.name
          << ": " << plug->LastPubMsg();
    }
    // Once it knows, every packet gets that outcome and counts only when it went out.
    const std::int64_t before = plug->PubMonitor()->CurrN.load();
    plug->ProcessPacket(ostrel::Bytes::Copy(packet));
    EXPECT_THAT(plug->LastPubMsg(),
                ::testing::MatchesRegex(std::string(kStamp) + "\\[A\\]" + c.outcome))
        << c.name;
    EXPECT_EQ(plug->PubMonitor()->CurrN.load() - before, c.published) << c.name;
  }
  EXPECT_EQ(Rows(*plug, "type=1").size(), 1u);  // the record is kept either way
  sp::ntrip::testing::CallWithin(std::chrono::seconds(30), "Close",
                                 [&] { EXPECT_EQ(plug->Close(), nullptr); });
}

TEST_F(CellUnpackTest, StationListWithAManualClock) {
  ostrel::ManualClock clock(ostrel::Time::Date(2024, 5, 8, 12, 0, 0, 0, ostrel::Location::UTC()));
  const std::int64_t monitors = goutils::utils::DefaultMonitorCenter().Count();
  auto plug = std::make_shared<PlgCellUnPack>("unpack-rec", clock);
  const std::string conf = R"({"pubconf":)" + Redis("topicprefix", Unique("unpack-rec") + "/");
  ASSERT_EQ(plug->ReloadConf(Conf(conf + "}")), nullptr);
  EXPECT_EQ(goutils::utils::DefaultMonitorCenter().Count(), monitors + 2);

  // Wednesday 11:59:59 as a time of week, and Sunday 00:00:05.
  const std::uint32_t wed = 3 * 86400000 + 43199000;
  const Buf sta = StationFrame();
  plug->ProcessPacket(ostrel::Bytes::Copy(Packet("s1=S1&d1=5&f=0", {sta, MsmFrame(wed)})));
  clock.Advance(ostrel::kSecond);
  plug->ProcessPacket(ostrel::Bytes::Copy(Packet("s1=S2&d1=1&f=0", {MsmFrame(5000), sta})));
  plug->ProcessPacket(ostrel::Bytes::Copy(Packet("s1=S3&f=1")));
  plug->ProcessPacket(ostrel::Bytes::Copy(Packet("s1=S0&f=0&d1=1", {MsmFrame(0)})));
  EXPECT_EQ(plug->LastPubMsg(), "");  // nothing was to be published
  plug->ProcessPacket(ostrel::Bytes::Copy(Buf{0}));
  EXPECT_THAT(plug->LastPubMsg(), ::testing::MatchesRegex(std::string(kStamp) + "无staid:00"));

  auto local = [](const ostrel::Time& t) { return ostrel::DateTimeString(t.Local()); };
  const ostrel::Time t0 = ostrel::Time::Date(2024, 5, 8, 12, 0, 0, 0, ostrel::Location::UTC());
  const std::string pos = "30.500000,114.250000,20.00|-2259097.6895,5015010.9081,3218264.6964";
  const std::string none = "0.000000,0.000000,0.00|0.0000,0.0000,0.0000";
  const std::string s1 =
      "S1:" + local(t0) + "|" +
      local(ostrel::Time::Date(2024, 5, 8, 11, 59, 59, 0, ostrel::Location::UTC())) + "|";
  const std::string s2 =
      "S2:" + local(t0.Add(ostrel::kSecond)) + "|" +
      local(ostrel::Time::Date(2024, 5, 5, 0, 0, 5, 0, ostrel::Location::UTC())) + "|";
  const std::vector<std::string> by_epoch = Rows(*plug, "type=1&sortflag=1&n=100");
  ASSERT_EQ(by_epoch.size(), 4u);
  EXPECT_THAT(by_epoch[0], ::testing::StartsWith(s1));
  EXPECT_THAT(by_epoch[0], ::testing::EndsWith(pos + "|d1=5&f=0&s1=S1"));
  EXPECT_THAT(by_epoch[1], ::testing::StartsWith(s2));
  EXPECT_THAT(by_epoch[1], ::testing::EndsWith(none + "|d1=1&f=0&s1=S2"));  // 1005 after MSM
  // Without an epoch: last, by id.
  EXPECT_EQ(by_epoch[2], "S0:" + local(t0.Add(ostrel::kSecond)) +
                             "|0001-01-01 00:00:00|9999.0(s)|" + none + "|d1=1&f=0&s1=S0");
  EXPECT_THAT(by_epoch[3], ::testing::StartsWith("S3:"));
  const std::vector<std::string> oldest = Rows(*plug, "type=1&sortflag=2");
  ASSERT_EQ(oldest.size(), 4u);
  EXPECT_THAT(oldest[0], ::testing::StartsWith(s2));
  EXPECT_THAT(oldest[1], ::testing::StartsWith(s1));
  EXPECT_THAT(oldest[2], ::testing::StartsWith("S0:"));
  EXPECT_THAT(oldest[3], ::testing::StartsWith("S3:"));
  EXPECT_EQ(Rows(*plug, "type=1&searchval=2").size(), 1u);
  EXPECT_EQ(Rows(*plug, "type=1&n=0").size(), 1u);

  // With monitorFlag 0 the list stays as it was while publishing goes on.
  ASSERT_EQ(plug->ReloadConf(Conf(conf + R"(,"monitorFlag":0})")), nullptr);
  ASSERT_TRUE(Eventually([&] {
    plug->ProcessPacket(ostrel::Bytes::Copy(Packet("s1=S4&d1=1&f=1", {MsmFrame(wed)})));
    return plug->LastPubMsg().find("[S4]推送成功") != std::string::npos;
  })) << plug->LastPubMsg();
  plug->ProcessPacket(ostrel::Bytes::Copy(Packet("s1=S1&d1=9&f=0", {MsmFrame(wed + 1000)})));
  EXPECT_EQ(WithoutDelays(Rows(*plug, "type=1&sortflag=1")), WithoutDelays(by_epoch));
  EXPECT_EQ(Status(*plug, "type=99")->AsInt64("monitorFlag", -1), 0);

  const Value links = plug->DoStatusRequestRequest({});
  EXPECT_NE(links.AsBytes().view().find("status?type=1&n=100&searchval=&sortflag=1"),
            std::string::npos);

  sp::ntrip::testing::CallWithin(std::chrono::seconds(30), "Close",
                                 [&] { EXPECT_EQ(plug->Close(), nullptr); });
  EXPECT_EQ(goutils::utils::DefaultMonitorCenter().Count(), monitors);
  EXPECT_EQ(ostrel::gotask::chantask::DefaultChanTaskHub().StatusDetails(1).find("unpack-rec("),
            std::string::npos);
}

}  // namespace
}  // namespace pkg::cellpull
