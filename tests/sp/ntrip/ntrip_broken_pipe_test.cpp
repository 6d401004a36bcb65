// Writes of the NTRIP client engine and of the source connection into a connection whose
// sending side is gone, in a process that leaves SIGPIPE at its default action: the write
// fails, only that connection ends, and the caster is dialled again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "caster_fixture.h"
#include "node_test_util.h"
#include "sp/ntrip/ntrip_client.h"
#include "sp/ntrip/register.h"
#include "sp/sputils/sp_base_pub.h"
#include "testutil/sigpipe_child.h"
#include "testutil/threads.h"

namespace sp::ntrip {
namespace {

using namespace std::chrono_literals;
using testing::CasterConn;
using testing::ScriptedCaster;
using testutil::BreakSendingSidesTo;
using testutil::Eventually;

// A caster that accepts every login and keeps each connection open, whatever its client
// does, until the test lets it go.
struct HoldingCaster {
  HoldingCaster()
      : caster([this](CasterConn& conn) {
          (void)conn.ReadHead();  // any request is accepted
          conn.Send("ICY 200 OK\r\n");
          ++logins;
          (void)Eventually([this] { return released.load(); }, 120s);  // or the test's end
        }) {}
  ~HoldingCaster() { released = true; }
  std::atomic<int> logins{0};
  std::atomic<bool> released{false};
  ScriptedCaster caster;
};

TEST(NtripBrokenPipeChild, OnlyTheBrokenConnectionEnds) {
  PEX_SIGPIPE_CHILD_ONLY();
  {
    // The client engine: the write fails and the engine dials again.
    HoldingCaster holding;
    auto engine = NewNtripClient();
    (void)engine->ConfigConnectString("u:p@" + holding.caster.Addr() + "/MP");  // well formed
    engine->ConfigReconnectMinInterval(100ms);
    std::atomic<int> lost{0};
    engine->OnDisconnected = [&](NtripClient&, std::string_view) { ++lost; };
    ASSERT_EQ(engine->CheckStart(), 1);
    ASSERT_TRUE(Eventually([&] { return engine->AuthState() == 1; }));
    ASSERT_EQ(BreakSendingSidesTo(holding.caster.Port()), 1);
    EXPECT_NE(engine->WriteBuf(ostrel::Bytes::Copy("$GPGGA\r\n")), nullptr);
    EXPECT_TRUE(Eventually([&] { return lost.load() == 1 && holding.logins.load() == 2; }));
    testing::CallWithin(30s, "StopAndWait", [&] { engine->StopAndWait(); });
  }
  {
    // The source connection: the block written into the broken connection drops it, and
    // the source logs in again.
    RegisterNtrip();
    HoldingCaster holding;
    sputils::SpBasePub pub("plg");
    const auto conf = testing::Conf(
        {{"conntype", "ntripserv"}, {"connstr", "ntrip://pw@" + holding.caster.Addr() + "/MP1"}});
    ASSERT_EQ(pub.ReloadConfMap(&conf, nullptr), nullptr);
    ASSERT_TRUE(Eventually([&] { return holding.logins.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return BreakSendingSidesTo(holding.caster.Port()) == 1; }));
    // Taken once the source has read the caster's answer.
    EXPECT_TRUE(Eventually(
        [&] { return pub.Pub("t", 0, {ostrel::Value(ostrel::Bytes::Copy("rtcm"))}) == 1; }));
    EXPECT_TRUE(Eventually([&] { return holding.logins.load() == 2; }));
    (void)pub.Close();  // closing a half always succeeds
  }
  EXPECT_TRUE(testutil::SigpipeIsDefault());
}

TEST(NtripBrokenPipe, OnlyTheBrokenConnectionEnds) {
  testutil::ExpectPassesWithDefaultSigpipe("NtripBrokenPipeChild.OnlyTheBrokenConnectionEnds");
}

}  // namespace
}  // namespace sp::ntrip
