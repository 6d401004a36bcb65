// What the VRS request client publishes for a reply in each output mode, the info packet
// whose text outgrows its length byte, the debug text and the status lines, with no link.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "pkg/sp/zavvrs/register.h"
#include "pkg/sp/zavvrs/vrs_client.h"
#include "pkg/sp/zavvrs/vrs_service.h"
#include "sp/mqttv5/recorder.h"
#include "testutil/threads.h"

namespace pkg::zavvrs {
namespace {

using ostrel::Value;
using sp::testservers::Recorder;
using testing::InlineExecutor;
using testing::MakeReplyFrame;

constexpr const char* kInfo =
    "id=1&s1=S001&s2=S002&s3=S003&d1=12.35&f=%d&G=10&R=8&E=6&C3=5&C2=4&J=2&ch=%s";

// A client with no halves (never started) and one cell, number 1, on "30.5,114.25,12".
struct Rig {
  explicit Rig(std::string conf)
      : cli(std::make_shared<ZavVrsReqCli>("startvrsid=0&" + conf,
                                           ZavVrsOptions{.poster = &inline_})) {
    cli->Sub("s", "30.5,114.25,12", rec.Fn());
  }
  ~Rig() { cli->Unsub("s", "30.5,114.25,12"); }
  // Hands a reply to the client as its receiving half would.
  void Recv(const std::string& frame, const std::string& source = "vrs/resp") {
    cli->OnRecvVrs({Value(0), Value(ostrel::Bytes::Copy(frame)), Value(source)});
  }

  InlineExecutor inline_;
  std::shared_ptr<ZavVrsReqCli> cli;
  Recorder rec;
};

TEST(ZavVrsReply, OutputModes) {
  struct Case {
    std::string conf;
    std::uint8_t flag;
    std::vector<std::string> lines;  // what the cell's subscriber receives
  };
  auto packet = [](int flag) {
    const std::string info = ostrel::Sprintf(kInfo, flag, "vrs/resp");
    return "1:0|" + std::string(1, static_cast<char>(info.size())) + info + "RTCM|vrs/resp";
  };
  const std::vector<Case> cases{
      {"exinfo=0", 0, {"1:0|RTCM|vrs/resp"}},
      {"exinfo=7", 1, {"1:0|RTCM|vrs/resp"}},
      {"exinfo=3", 0, {packet(0)}},
      {"exinfo=4", 1, {packet(1)}},
  };
  for (const Case& c : cases) {
    Rig rig(c.conf);
    rig.Recv(MakeReplyFrame(1, c.flag, "S001", "RTCM"));
    rig.Recv(MakeReplyFrame(2, c.flag, "S001", "none of ours"));
    rig.Recv(MakeReplyFrame(1, c.flag, "S001", "END"));  // processed in order after the first
    ASSERT_TRUE(rig.rec.WaitPrefix("1:0|")) << c.conf;
    ASSERT_TRUE(testutil::Eventually([&] {
      return rig.rec.Dump().find("END") != std::string::npos;
    })) << c.conf;
    std::vector<std::string> lines = rig.rec.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.conf << "\n" << rig.rec.Dump();
    EXPECT_EQ(lines[0], c.lines[0]) << c.conf;
  }
}

TEST(ZavVrsReply, ModeOneAddsTheMessage10FrameAndModeTwoTheRecord) {
  {
    Rig rig("exinfo=1");
    rig.Recv(MakeReplyFrame(1, 1, "S001", "RTCM"));
    ASSERT_TRUE(rig.rec.WaitPrefix("1:0|", 2)) << rig.rec.Dump();
    const auto lines = rig.rec.Lines();
    EXPECT_EQ(lines[0], "1:0|RTCM|vrs/resp");
    // An RTCM 3 frame (0xD3) of message 10 holding the form text.
    ASSERT_GT(lines[1].size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(lines[1][4]), 0xD3);
    EXPECT_NE(lines[1].find("0=vrs%2Fresp&1=S001%2CS002%2CS003%2C12.35%2CG%3A10"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("&type=alg"), std::string::npos) << lines[1];
  }
  {
    InlineExecutor inline_exec;
    auto cli = std::make_shared<ZavVrsReqCli>("startvrsid=0&exinfo=2",
                                              ZavVrsOptions{.poster = &inline_exec});
    std::mutex mu;
    std::vector<ostrel::Args> got;
    cli->Sub("s", "1,2,3", [&](std::string_view, std::string_view, const ostrel::Args& a) {
      std::lock_guard lock(mu);
      got.push_back(a);
      return true;
    });
    cli->OnRecvVrs(
        {Value(0), Value(ostrel::Bytes::Copy(MakeReplyFrame(1, 1, "S001", "X"))), Value("src")});
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return !got.empty();
    }));
    std::lock_guard lock(mu);
    ASSERT_EQ(got[0].size(), 3u);
    EXPECT_EQ(got[0][0].AsInt(), 1);
    auto rec = got[0][1].As<VrsPackObject>();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Pack.String(), "S001,S002,S003,12.35,G:10,R:8,E:6,C3:5,C2:4,J:2,F:1");
    EXPECT_EQ(rec->Pack.RespChannel, "src");
    EXPECT_EQ(got[0][2].AsString(), "src");
    EXPECT_TRUE(cli->Unsub("s", "1,2,3"));
  }
}

TEST(ZavVrsReply, InfoTextOver255BytesDropsTheReplyAndSaysWhy) {
  Rig rig("exinfo=3&debug=1");
  const std::string fits(255 - ostrel::Sprintf(kInfo, 1, "").size(), 'c');
  const std::string too_long = fits + "c";
  rig.Recv(MakeReplyFrame(1, 1, "S001", "A"), too_long);
  rig.Recv(MakeReplyFrame(1, 1, "S001", "B"), fits);
  ASSERT_TRUE(rig.rec.WaitPrefix("1:0|")) << rig.rec.Dump();
  const auto lines = rig.rec.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(lines[0][4]), 255);
  EXPECT_TRUE(lines[0].ends_with("B|" + fits));
  EXPECT_NE(rig.cli->GetStatus({}).find("info长度256超过255, 丢弃:id=1&"), std::string::npos)
      << rig.cli->GetStatus({});
}

TEST(ZavVrsReply, DebugTextForAnUnknownMainSite) {
  Rig rig("exinfo=3&debug=1");
  const std::string frame = MakeReplyFrame(1, 1, std::string(4, '\0'), "R");
  rig.Recv(frame, "ch");
  ASSERT_TRUE(rig.rec.WaitPrefix("1:0|"));
  const std::string status = rig.cli->GetStatus({});
  EXPECT_NE(
      status.find("id=1&s1=&s2=S002&s3=S003&d1=12.35&f=1&G=10&R=8&E=6&C3=5&C2=4&J=2&ch=ch:raw:"
                  "DA0000680000000100003039000000005330303253303033"),
      std::string::npos)
      << status;
  EXPECT_TRUE(status.ends_with("52" + ostrel::BufToHexStr("TAIL", 0, ""))) << status;
}

TEST(ZavVrsReply, StatusLinesAndPostsThatFindNoConnection) {
  Rig rig("exinfo=0");
  // No sending connection: nothing counts as posted, so the next pass tries again.
  EXPECT_EQ(rig.cli->GetStatus({Value("30.5,114.25,12")}),
            "ref=1&vrsid=1&blockT=0001-01-01 00:00:00&lastPost=0001-01-01 00:00:00,&task=0-0=0, "
            "fail:0&recv=");
  const std::string client = rig.cli->GetStatus({Value("1,2,3")});
  EXPECT_TRUE(client.starts_with("c:1,")) << client;
  // Events and other texts make no cell.
  for (const char* topic : {"evt/notify", "evt/notifyext", "evt/exchange"})
    rig.cli->Sub("e", topic, rig.rec.Fn());
  EXPECT_EQ(rig.cli->CellCount(), 1u);
  rig.cli->Sub("t", "text", rig.rec.Fn());
  rig.cli->Sub("u", "30.5,114.25", rig.rec.Fn());
  EXPECT_EQ(rig.cli->CellCount(), 3u);
  EXPECT_FALSE(rig.cli->Unsub("t", "no cell"));
  EXPECT_TRUE(rig.cli->Unsub("e", "evt/notify"));
  EXPECT_TRUE(rig.cli->Unsub("t", "text"));
  EXPECT_TRUE(rig.cli->Unsub("u", "30.5,114.25"));
}

}  // namespace
}  // namespace pkg::zavvrs
