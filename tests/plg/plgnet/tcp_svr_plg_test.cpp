// The raw TCP server plug-in with real sockets: relaying byte for byte with the client
// plug-in, the online limit, idle kicks, the per-address cap, the send-queue cap, receive
// monitoring, display levels, a client leaving in the log, the status pages, configuration
// without an address, and release.
#include "plg/plgnet/tcp_svr_plg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "goutils/dnet/tcp_server.h"
#include "sp/mqttv5/log_capture.h"
#include "tcp_plugs_fixture.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace plg::plgnet {
namespace {

using testing::Dial;
using testing::Load;
using testing::Messages;
using testing::ReadN;
using testing::SlotText;
using testing::Status;
using testutil::Eventually;

int PortOf(const PlgNetTCPSvr& svr) {
  auto s = svr.Server();
  return s ? s->ListenPort() : 0;
}

std::shared_ptr<PlgNetTCPSvr> LoadServer(std::string_view id, std::string_view extra) {
  auto svr =
      Load<PlgNetTCPSvr>(id, "net.tcpsvr", ostrel::Sprintf(R"({"addr":"127.0.0.1:0"%s})", extra));
  EXPECT_TRUE(svr);
  EXPECT_TRUE(Eventually([&] { return svr && PortOf(*svr) > 0; }));
  return svr;
}

TEST(TcpSvrPlug, RelaysBytesBothWaysThroughTheClientPlug) {
  testing::Listener remote;
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-relay", R"(,"output":"tcpclt-relay")");
  auto clt = Load<PlgNetTcpClt>(
      "tcpclt-relay", "net.tcpclt.raw",
      ostrel::Sprintf(R"({"remoteaddr":"%s","output":"tcpsvr-relay"})", remote.Addr()));
  ASSERT_TRUE(clt);
  const int upstream = remote.Accept();
  ASSERT_GE(upstream, 0);
  // The accept can return before the client has seen its connect complete; bytes relayed
  // before then are dropped, as the client writes only while connected.
  ASSERT_TRUE(Eventually([&] { return clt->Client() && clt->Client()->Connected(); }));
  const int peer = socks.Keep(Dial(PortOf(*svr)));
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));

  std::string all_bytes(256 * 20, '\0');
  for (std::size_t i = 0; i < all_bytes.size(); ++i)
    all_bytes[i] = static_cast<char>(i % 256);
  testing::WriteAll(peer, all_bytes);
  EXPECT_EQ(ReadN(upstream, all_bytes.size()), all_bytes);

  const std::string back = std::string("\x00\xff\r\n back", 9);
  testing::WriteAll(upstream, back);
  EXPECT_EQ(ReadN(peer, back.size()), back);

  auto [status, err] = myproj::wrapper::NewSVFromBuf(Status(*svr, "type=99&json=1").body);
  ASSERT_FALSE(err);
  EXPECT_EQ(status->IntByName("online", -1), 1);
  EXPECT_TRUE(status->BoolByName("active", false));
  testing::Unload("tcpclt-relay");
  testing::Unload("tcpsvr-relay");
}

TEST(TcpSvrPlug, SendsBlocksToEveryClientAndPassesReadsWithTheConnection) {
  testing::Sockets socks;
  auto sink = Load<testing::ByteSink>("tcpsvr-sink", "test.bytesink", "{}");
  auto svr = LoadServer("tcpsvr-fan", R"(,"output":"tcpsvr-sink")");
  const int a = socks.Keep(Dial(PortOf(*svr)));
  const int b = socks.Keep(Dial(PortOf(*svr)));
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 2; }));

  // Texts and documents are ignored; only byte blocks go out.
  EXPECT_FALSE(svr->DispatchData("", {}, ostrel::Value("text"), {}));
  EXPECT_FALSE(svr->DispatchData("", {}, ostrel::Value(ostrel::Bytes::Copy("blk")), {}));
  EXPECT_EQ(ReadN(a, 3), "blk");
  EXPECT_EQ(ReadN(b, 3), "blk");

  testing::WriteAll(a, "from-a");
  ASSERT_TRUE(Eventually([&] { return sink->Received() == "from-a"; }));
  EXPECT_EQ(sink->Senderless(), 0);
  testing::Unload("tcpsvr-fan");
  testing::Unload("tcpsvr-sink");
}

TEST(TcpSvrPlug, EvictsTheOldestAtMaxonlineAndKicksIdleClients) {
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-limits", R"(,"maxonline":1,"timeout-secs":2)");
  const int first = socks.Keep(Dial(PortOf(*svr)));
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));
  const int second = socks.Keep(Dial(PortOf(*svr)));
  EXPECT_TRUE(testing::PeerClosed(first));
  EXPECT_TRUE(Eventually([&] {
    return Messages(*svr->MsgList()).find("新的连接进入, 请求断开先接入的连接") !=
           std::string::npos;
  }));
  // The second client stays silent and is kicked once its idle time passes the limit.
  EXPECT_TRUE(testing::PeerClosed(second));
  EXPECT_TRUE(Eventually([&] {
    return Messages(*svr->MsgList()).find("未进行数据交互,请求断开连接") != std::string::npos;
  }));
  testing::Unload("tcpsvr-limits");
}

TEST(TcpSvrPlug, MaxConnPerAddrClosesTheConnectionsOfAnAddressPastIt) {
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-per-addr", R"(,"max-conn-per-addr":1)");
  socks.Keep(testutil::DialFrom("127.0.0.2", PortOf(*svr)));
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));
  EXPECT_TRUE(testing::PeerClosed(socks.Keep(testutil::DialFrom("127.0.0.2", PortOf(*svr)))));
  socks.Keep(testutil::DialFrom("127.0.0.3", PortOf(*svr)));
  EXPECT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 2; }));
  EXPECT_EQ(svr->Server()->RefusedConns(), 1u);
  testing::Unload("tcpsvr-per-addr");
}

TEST(TcpSvrPlug, CutsAClientWhoseSendQueuePassesTheCap) {
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-cap", R"(,"sending-max-cache":4096)");
  EXPECT_EQ(svr->Server()->GetMaxSendingQueueSize(), 4096);
  const int slow = socks.Keep(Dial(PortOf(*svr), 4096));
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));
  const ostrel::Value block(ostrel::Bytes::Own(std::string(64 * 1024, 'x')));
  EXPECT_TRUE(Eventually([&] {
    (void)svr->DispatchData("", {}, block, {});
    return svr->Server()->GetOnlineCnt() == 0;
  }));
  EXPECT_TRUE(Eventually(
      [&] { return Messages(*svr->MsgList()).find("超过最大允许写入大小") != std::string::npos; }));
  (void)slow;
  testing::Unload("tcpsvr-cap");
}

TEST(TcpSvrPlug, SendingMaxCacheOutsideItsRangeGivesTheFallback) {
  struct Case {
    std::int64_t given, used;
  } cases[] = {{1024, 10240}, {1025, 1025}, {10485760, 10485760}, {10485761, 10240}};
  auto svr = LoadServer("tcpsvr-range", "");
  for (const auto& c : cases) {
    auto [doc, err] =
        myproj::wrapper::NewSVFromBuf(ostrel::Sprintf(R"({"sending-max-cache":%d})", c.given));
    ASSERT_FALSE(err);
    EXPECT_FALSE(svr->ReloadConf(*doc));
    EXPECT_EQ(svr->Server()->GetMaxSendingQueueSize(), c.used) << c.given;
  }
  testing::Unload("tcpsvr-range");
}

TEST(TcpSvrPlug, MonitorsReceivedBlocksAsTextOrWholeHexWhateverTheDisplayLevel) {
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-monitor", R"(,"msgshowlvl":3,"monitor-recv-flag":1)");
  const int peer = socks.Keep(Dial(PortOf(*svr)));
  testing::WriteAll(peer, "hello");
  EXPECT_TRUE(
      Eventually([&] { return Messages(*svr->MsgList()).find("]:hello") != std::string::npos; }));
  // Level 3 keeps the level-2 listen message out.
  EXPECT_EQ(Messages(*svr->MsgList()).find("侦听成功"), std::string::npos);

  EXPECT_EQ(Status(*svr, "type=97&flag=2").body, R"({"code":0,"flag":2})");
  // A block of the largest size a read gives, ended by a byte of its own: the hex of each
  // block read is written whole, so the blocks' hex together is the hex of what was sent.
  std::string big(1024, '\x01');
  big.front() = '\xab';
  big.back() = '\xcd';
  testing::WriteAll(peer, big);
  std::string hex;
  for (int i = 1; i < 1023; ++i)
    hex += "01";
  hex = "AB" + hex + "CD";
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    got.clear();
    std::istringstream lines(Messages(*svr->MsgList()));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.rfind("]:");
      if (at != std::string::npos && line.find("hello") == std::string::npos)
        got += line.substr(at + 2);
    }
    return got == hex;
  })) << got;

  // Without "flag" monitoring goes off.
  EXPECT_EQ(Status(*svr, "type=97").body, R"({"code":0,"flag":0})");
  EXPECT_EQ(svr->MonitorRecvFlag(), 0);
  testing::Unload("tcpsvr-monitor");
}

TEST(TcpSvrPlug, AClientLeavingReachesTheLogAtInfoAsOnTheListWhateverTheDisplayLevel) {
  sp::testservers::LogCapture log;
  auto svr = LoadServer("tcpsvr-leave", R"(,"msgshowlvl":3)");
  const int peer = Dial(PortOf(*svr));
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string from = "][127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "]:";
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));
  ::close(peer);
  ASSERT_TRUE(log.Wait("4|tcpsvr-leave|[")) << log.Dump();
  EXPECT_EQ(log.Count(from), 1) << log.Dump();
  EXPECT_NE(Messages(*svr->MsgList()).find(from), std::string::npos);
  testing::Unload("tcpsvr-leave");
}

TEST(TcpSvrPlug, DisplayLevelPage) {
  struct Case {
    std::string_view query;
    std::string_view reply;
  } cases[] = {
      {"type=96", R"({"code":0,"lvl":5})"},
      {"type=96&lvl=-1", R"({"code":0,"lvl":5})"},
      {"type=96&lvl=258", R"({"code":0,"lvl":2})"},
      {"type=96&lvl=5", R"({"code":0,"lvl":5})"},
  };
  auto svr = LoadServer("tcpsvr-lvl", R"(,"msgshowlvl":5)");
  for (const auto& c : cases)
    EXPECT_EQ(Status(*svr, c.query).body, c.reply) << c.query;
  testing::Unload("tcpsvr-lvl");
}

TEST(TcpSvrPlug, ClientListStatusAndMenuPages) {
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-pages", R"(,"monitor-flag":0)");
  const auto none = Status(*svr, "type=1");
  EXPECT_EQ(none.code, 503);
  EXPECT_EQ(none.body, "503 none connection!\n");

  const int peer = socks.Keep(Dial(PortOf(*svr)));
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));
  const auto list = Status(*svr, "type=1&json=1");
  EXPECT_EQ(list.code, 200);
  EXPECT_EQ(svr->Server()->MonitorFlag, 1);
  auto [rows, err] = myproj::wrapper::NewSVFromBuf(list.body);
  ASSERT_FALSE(err) << list.body;
  ASSERT_EQ(rows->Count(), 1);
  const auto row = rows->ValueByIndex(0);
  EXPECT_EQ(row.KeyNameByIndex(0), "from");
  EXPECT_EQ(row.KeyNameByIndex(6), "lastwarning");
  EXPECT_EQ(row.StringByName("cache-size", "?"), "0, 0(B)");
  EXPECT_TRUE(row.StringByName("timeout-t", "").ends_with("(s)"));
  EXPECT_NE(Status(*svr, "type=1").body.find("连接地址"), std::string::npos);

  auto [status, serr] = myproj::wrapper::NewSVFromBuf(Status(*svr, "type=99&json=1").body);
  ASSERT_FALSE(serr);
  const char* keys[] = {"plugid",
                        "uuid",
                        "input-size",
                        "addr",
                        "online",
                        "sending-max-cache",
                        "checktimeout-active",
                        "maxonline",
                        "conn-refused-n",
                        "conn-yielded-n",
                        "conn-held-n",
                        "conn-addr-n",
                        "send-dropped-bytes",
                        "send-let-go-n",
                        "active",
                        "output",
                        "lastwarn",
                        "input-ex",
                        "now"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(status->KeyNameByIndex(static_cast<std::int64_t>(i)), keys[i]);
  // The record page carries its links as link cells between texts, never as markup.
  const std::string page = Status(*svr, "type=99").body;
  EXPECT_EQ(page.find("<a href"), std::string::npos);
  auto [shown, perr] = myproj::wrapper::NewSVFromBuf(SlotText(page, "conf_json"));
  ASSERT_FALSE(perr) << page;
  EXPECT_EQ(shown->ValueByName("opera")->AsJSONStringEx(false, false),
            R"(["【",{"$href":"status?type=97&flag=0","$text":"关闭显示"},"】-【",)"
            R"({"$href":"status?type=97&flag=1","$text":"文本显示"},"】-【",)"
            R"({"$href":"status?type=97&flag=2","$text":"HEX显示"},"】"])");

  const auto menu = Status(*svr, "");
  EXPECT_NE(menu.body.find(R"(<div><a href="status?type=1&n=100&searchval=">client-lst</a></div>)"),
            std::string::npos)
      << menu.body;
  (void)peer;
  testing::Unload("tcpsvr-pages");
}

TEST(TcpSvrPlug, ListensOnlyOnceAnAddressIsGiven) {
  auto svr = Load<PlgNetTCPSvr>("tcpsvr-noaddr", "net.tcpsvr", "{}");
  ASSERT_TRUE(svr);
  EXPECT_FALSE(svr->Server()->GetActive());
  auto [before, berr] = myproj::wrapper::NewSVFromBuf(Status(*svr, "type=99&json=1").body);
  ASSERT_FALSE(berr);
  EXPECT_FALSE(before->BoolByName("active", true));
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(R"({"addr":"127.0.0.1:0"})");
  ASSERT_FALSE(err);
  EXPECT_FALSE(svr->ReloadConf(*doc));
  EXPECT_TRUE(Eventually([&] { return PortOf(*svr) > 0; }));
  EXPECT_TRUE(
      Eventually([&] { return Messages(*svr->MsgList()).find("侦听成功") != std::string::npos; }));
  testing::Unload("tcpsvr-noaddr");
}

TEST(TcpSvrPlug, ReleaseDisconnectsClientsAndStopsListening) {
  testing::Sockets socks;
  auto svr = LoadServer("tcpsvr-release", "");
  const int port = PortOf(*svr);
  const int peer = socks.Keep(Dial(port));
  ASSERT_TRUE(Eventually([&] { return svr->Server()->GetOnlineCnt() == 1; }));
  auto bad = svr->OnObjectNotify({}, 2, ostrel::Value("{}"));
  EXPECT_EQ(ostrel::ErrText(bad.err), "非法的JSON配置");
  testing::Unload("tcpsvr-release");
  EXPECT_TRUE(testing::PeerClosed(peer));
  EXPECT_EQ(svr->Server(), nullptr);
  EXPECT_TRUE(svr->IsRelease());
  EXPECT_TRUE(svr->DispatchData("", {}, ostrel::Value(ostrel::Bytes::Copy("x")), {}) == nullptr);
  EXPECT_LT(socks.Keep(Dial(port)), 0);
}

}  // namespace
}  // namespace plg::plgnet
