// The raw TCP client plug-in against the test's own listeners: the after-connect text,
// reconfiguration ("配置改变" and UnChangedErr), the write path and its refusals, queued
// writes in order, received blocks, the status pages and release.
#include "plg/plgnet/tcp_clt_plg.h"

#include <gtest/gtest.h>

#include "goutils/dnet/tcp_client.h"
#include "goutils/utils/obj_pojo.h"
#include "tcp_plugs_fixture.h"
#include "testutil/threads.h"

namespace plg::plgnet {
namespace {

using testing::Load;
using testing::ReadN;
using testing::Status;
using testutil::Eventually;

myproj::wrapper::SuperValue Doc(const std::string& json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  return *doc;
}

TEST(TcpCltPlug, SendsTheAfterConnectTextAndFollowsAddressChanges) {
  testing::Listener first, second;
  auto clt = Load<PlgNetTcpClt>(
      "tcpclt-conf", "net.tcpclt.raw",
      ostrel::Sprintf(R"({"remoteaddr":"%s","afterconnected":{"str":"HELLO\r\n"}})", first.Addr()));
  ASSERT_TRUE(clt);
  const int a = first.Accept();
  EXPECT_EQ(ReadN(a, 7), "HELLO\r\n");
  EXPECT_EQ(clt->ConnN(), 1);

  // The same address keeps the connection.
  const std::string same =
      ostrel::Sprintf(R"({"remoteaddr":"%s","afterconnected":{"str":"HELLO\r\n"}})", first.Addr());
  EXPECT_TRUE(goutils::utils::ErrIsUnChangedErr(clt->ReloadConf(Doc(same))));
  EXPECT_EQ(clt->ConnN(), 1);

  // A new address drops the link with "配置改变" and dials the new one.
  EXPECT_FALSE(clt->ReloadConf(Doc(
      ostrel::Sprintf(R"({"remoteaddr":"%s","afterconnected":{"str":"AGAIN"}})", second.Addr()))));
  EXPECT_TRUE(testing::PeerClosed(a));
  const int b = second.Accept();
  EXPECT_EQ(ReadN(b, 5), "AGAIN");
  EXPECT_EQ(clt->ConnN(), 2);
  EXPECT_NE(clt->LastDis().find("配置改变"), std::string::npos) << clt->LastDis();

  // A top-level "afterconnected.str" key is not the nested one.
  (void)clt->ReloadConf(Doc(R"({"afterconnected.str":"X"})"));
  EXPECT_EQ(Doc(Status(*clt, "type=99&json=1").body).StringByName("send-afterconnected-str", "?"),
            "");
  testing::Unload("tcpclt-conf");
}

TEST(TcpCltPlug, SendKVsWritesBlocksAndKeyValueDocumentsAndRefusesOddCounts) {
  PlgNetTcpClt unconfigured("tcpclt-none");
  const ostrel::Value one[] = {ostrel::Value(ostrel::Bytes::Copy("x"))};
  EXPECT_EQ(ostrel::ErrText(unconfigured.SendKVs("", one)), "WS连接尚未进行创建");

  testing::Listener remote;
  auto clt = Load<PlgNetTcpClt>("tcpclt-kv", "net.tcpclt.raw",
                                ostrel::Sprintf(R"({"remoteaddr":"%s"})", remote.Addr()));
  const int peer = remote.Accept();
  ASSERT_TRUE(Eventually([&] { return clt->Client()->Connected(); }));

  struct Refused {
    ostrel::Args values;
  } refused[] = {
      {{ostrel::Value("text")}},
      {{ostrel::Value(std::make_shared<myproj::wrapper::SuperValue>(Doc(R"({"a":1})")))}},
      {{ostrel::Value("a"), ostrel::Value(1), ostrel::Value("b")}},
  };
  for (const auto& c : refused)
    EXPECT_EQ(ostrel::ErrText(clt->SendKVs("", c.values)), "kv Pairs 长度必须是双数");
  EXPECT_EQ(ostrel::ErrText(clt->DispatchData("", {}, ostrel::Value("text"), {})),
            "kv Pairs 长度必须是双数");

  const ostrel::Value kv[] = {ostrel::Value("name"), ostrel::Value("x")};
  EXPECT_FALSE(clt->SendKVs("", kv));
  std::string json;
  while (json.empty() || json.back() != '}')
    json += ReadN(peer, 1);
  EXPECT_NE(json.find('\n'), std::string::npos) << json;  // indented
  const auto sent = Doc(json);
  EXPECT_EQ(sent.Count(), 1);
  EXPECT_EQ(sent.StringByName("name", ""), "x");

  EXPECT_FALSE(clt->DispatchData("", {}, ostrel::Value(ostrel::Bytes::Copy("\x01raw")), {}));
  EXPECT_EQ(ReadN(peer, 4), "\x01raw");
  testing::Unload("tcpclt-kv");
}

TEST(TcpCltPlug, QueuedWritesKeepTheirOrder) {
  testing::Listener remote;
  auto clt =
      Load<PlgNetTcpClt>("tcpclt-queue", "net.tcpclt.raw",
                         ostrel::Sprintf(R"({"remoteaddr":"%s","send-queue":1})", remote.Addr()));
  const int peer = remote.Accept();
  ASSERT_TRUE(Eventually([&] { return clt->Client()->Connected(); }));
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    const std::string block = ostrel::Sprintf("<%d>", i);
    expected += block;
    EXPECT_FALSE(clt->DispatchData("", {}, ostrel::Value(ostrel::Bytes::Copy(block)), {}));
  }
  EXPECT_EQ(ReadN(peer, expected.size()), expected);
  testing::Unload("tcpclt-queue");
}

TEST(TcpCltPlug, HandsReceivedBlocksOnWithoutSenderAndAnswersItsPages) {
  testing::Listener remote;
  auto sink = Load<testing::ByteSink>("tcpclt-sink", "test.bytesink", "{}");
  auto clt = Load<PlgNetTcpClt>(
      "tcpclt-pages", "net.tcpclt.raw",
      ostrel::Sprintf(R"({"remoteaddr":"%s","output":"tcpclt-sink"})", remote.Addr()));
  const int peer = remote.Accept();
  testing::WriteAll(peer, "down");
  ASSERT_TRUE(Eventually([&] { return sink->Received() == "down"; }));
  EXPECT_EQ(sink->Senderless(), 1);

  EXPECT_EQ(Status(*clt, "type=98").body, "");
  EXPECT_EQ(Status(*clt, "type=1&json=1").body, "[]");
  auto status = Doc(Status(*clt, "type=99&json=1").body);
  const char* keys[] = {"plugid",
                        "uuid",
                        "remote-addr",
                        "recv-monitor",
                        "send-monitor",
                        "send-queue",
                        "send-afterconnected-str",
                        "conn-n",
                        "debug-mode",
                        "lastdis"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(status.KeyNameByIndex(static_cast<std::int64_t>(i)), keys[i]);
  EXPECT_EQ(status.StringByName("remote-addr", ""), remote.Addr());
  EXPECT_NE(Status(*clt, "").body.find(">msglist</a></div>"), std::string::npos);

  testing::Unload("tcpclt-pages");
  EXPECT_TRUE(testing::PeerClosed(peer));
  EXPECT_EQ(clt->Client(), nullptr);
  testing::Unload("tcpclt-sink");
}

}  // namespace
}  // namespace plg::plgnet
