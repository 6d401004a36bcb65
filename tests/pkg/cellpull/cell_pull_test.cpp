// The cell-pull plug-in relays what its subscribing half receives to its publishing half,
// unchanged: a real caster's stream pulled by an NTRIP client and uploaded by an NTRIP source
// to a second caster arrives there frame by frame, in order, with nothing else between.
#include "pkg/cellpull/cell_pull.h"

#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/speed_monitor.h"
#include "pkg/cellpull/register.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "sp/ntrip/caster_fixture.h"
#include "sp/ntrip/register.h"
#include "testutil/str2str.h"
#include "testutil/threads.h"

namespace pkg::cellpull {
namespace {

using namespace std::chrono_literals;
using sp::ntrip::testing::CasterConn;
using sp::ntrip::testing::RtcmCounterCheck;
using sp::ntrip::testing::RtcmCounterStream;
using sp::ntrip::testing::ScriptedCaster;
using testutil::Eventually;
using testutil::FeedPaced;
using testutil::Str2StrCaster;

// Takes SOURCE logins and checks every frame uploaded.
struct UploadCaster {
  UploadCaster()
      : caster([this](CasterConn& conn) {
          caster.Record(conn.ReadHead());
          conn.Send("ICY 200 OK\r\n");
          for (;;) {
            const std::string piece = conn.ReadSome(30s);
            if (piece.empty()) break;
            check.Take(piece);
          }
        }) {}
  RtcmCounterCheck check;
  ScriptedCaster caster;
};

class CellPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plg::plgbase::RegisterPlgBase();
    sp::ntrip::RegisterNtrip();
    RegisterCellPull();
    if (!Str2StrCaster::Available()) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
        FAIL() << "str2str (rtklib) is missing";
      }
      GTEST_SKIP() << "str2str (rtklib) is not installed";
    }
  }
};

TEST_F(CellPullTest, RelaysACastersStreamToAnotherCasterUnchanged) {
  Str2StrCaster source("u", "p", "MP");
  ASSERT_TRUE(source.Start());
  UploadCaster upload;
  const std::string decl = R"({"id":"pull-relay","type":"plgs.zavvrs.cellpull","conf":{)"
                           R"("subconf":{"conntype":"ntripclient","connstr":"u:p@)" +
                           source.Addr() + R"(/MP"},"pubconf":"conntype=ntripserver&connstr=)" +
                           "ntrip://pw@" + upload.caster.Addr() + R"(/UP"}})";
  const plg::plgbase::PlugLoadResult loaded = plg::plgbase::PlgCheckReloadFromJSONStr(decl);
  ASSERT_EQ(loaded.err, nullptr) << loaded.err->Error();
  auto plug = std::dynamic_pointer_cast<PlgCellPull>(loaded.obj);
  ASSERT_NE(plug, nullptr);
  ASSERT_TRUE(Eventually([&] { return !upload.caster.Heads().empty(); }));
  EXPECT_EQ(upload.caster.Heads()[0], "SOURCE pw /UP\r\nUser-Agent:NTRIP Tamblecast/1.0.1\r\n\r\n");

  // Frames fed before the client's login are not the caster's to give: feed until the first
  // one is relayed, then every later frame must follow in order.
  RtcmCounterStream stream(250);
  ASSERT_TRUE(Eventually([&] {
    if (!source.Feed(stream.Next())) return false;
    return upload.check.Frames() > 0;
  }));
  const std::uint32_t first = upload.check.First();
  constexpr int kFrames = 2000;
  std::string frames;
  for (int i = 0; i < kFrames; ++i)
    frames += stream.Next();
  const std::uint64_t before = upload.check.Bytes();
  ASSERT_TRUE(FeedPaced(source, frames, [&] { return upload.check.Bytes() - before; }));
  ASSERT_TRUE(Eventually([&] { return upload.check.Last() == stream.Made(); }, 60s))
      << upload.check.Last() << " of " << stream.Made();
  EXPECT_EQ(upload.check.First(), first);
  EXPECT_EQ(upload.check.Gaps(), 0u);
  EXPECT_EQ(upload.check.Junk(), 0u);  // no event reached the caster
  EXPECT_EQ(plug->RecvMonitor()->CurrSize.load(), static_cast<std::int64_t>(upload.check.Bytes()));

  const ostrel::Value status = plug->DoStatusRequestRequest({ostrel::Value("type=99")});
  auto doc = status.As<myproj::wrapper::SuperValue>();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->AsInt64("msgShowLvl", -1), 2);
  for (const char* key : {"recvM", "sub", "pub", "now"})
    EXPECT_TRUE(doc->Exists(key)) << key;

  plg::plgbase::PlgLoadCloseConfEx("pull-relay", 1);
  EXPECT_EQ(plg::plgbase::FindPluginByID("pull-relay"), nullptr);
}

}  // namespace
}  // namespace pkg::cellpull
