// The topic client: publishing forms and subscribe commands as an independent server
// (python3-websockets) receives them, topics sent again after that server restarts, the
// routing of received frames, and a round trip through the topic service of this package.
#include "MyProj/PrjHttpWs/ws_http_clt.h"

#include <gtest/gtest.h>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "testutil/threads.h"

namespace myproj::prjhttpws {
namespace {

using myproj::wrapper::SuperValue;
using testing::PyWsPeer;
using testing::ScopedCapture;
using testutil::Eventually;

// The topic messages a client received, as "topic|value" (documents as compact JSON).
struct Inbox {
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> connected{0};
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  // The "__msg" texts of the peer's "seen" replies: what the peer received.
  std::vector<std::string> PeerSaw() {
    std::vector<std::string> out;
    for (const auto& g : Got())
      if (g.starts_with("seen|")) out.push_back(g.substr(5));
    return out;
  }
};

std::string Text(const ostrel::Value& v) {
  if (auto doc = v.As<SuperValue>()) return doc->AsJSONBytesEx(false, false).str();
  return v.kind() == ostrel::Kind::String ? v.AsString() : ostrel::Sprintf("%v", v);
}

std::shared_ptr<WsHttpClt> Client(const std::shared_ptr<Inbox>& inbox, const std::string& url) {
  auto c = NewWsHttpClt(url, "");
  c->Ws().RetryDelay = std::chrono::milliseconds(50);
  c->Ws().StableLinkTime = ostrel::Duration(0);
  c->ConfigOnRecvTopic([inbox](WsHttpClt&, const std::string& topic, const ostrel::Value& v) {
    if (topic == "boom") throw std::runtime_error("boom");
    std::lock_guard lock(inbox->mu);
    inbox->got.push_back(topic + "|" + Text(v));
  });
  c->OnConnectedFunc = [inbox](WsHttpClt&) { inbox->connected++; };
  return c;
}

TEST(WsHttpClt, PublishesEachFormAsTheServerReceivesIt) {
  PyWsPeer peer;
  auto inbox = std::make_shared<Inbox>();
  auto c = Client(inbox, peer.Url("/"));
  EXPECT_FALSE(c->PublishMessage("t", ostrel::Value("")));  // nothing to send, no error
  EXPECT_EQ(ostrel::ErrText(c->PublishMessage("t", ostrel::Value("x"))), "尚未建立连接...");
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  EXPECT_EQ(c->GetWsOrgUrl(), "http://127.0.0.1:" + std::to_string(peer.Port()));

  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("a", 1);
  struct Case {
    std::string topic;
    ostrel::Value value;
    std::string frame;
  };
  const Case cases[] = {
      {"t", ostrel::Value("x __topic y"), "x __topic y"},
      {"t", ostrel::Value(""), ""},
      {"t", ostrel::Value("{}"), R"({"__topic":"t","__msg":"{}"})"},
      {"t", ostrel::Value(R"({"a":1})"), R"({"__topic":"t", "a":1})"},
      {"t", ostrel::Value("{  }"), R"({"__topic":"t"  })"},
      {"t", ostrel::Value("中"), R"({"__topic":"t","__msg":"\u4E2D"})"},
      {"t", ostrel::Value(R"({"a":"中"})"), R"({"__topic":"t", "a":"中"})"},
      {"q\"t", ostrel::Value("m"), R"({"__topic":"q\"t","__msg":"m"})"},
      {"t", ostrel::Value(std::make_shared<SuperValue>(doc)),
       "{\r\n  \"a\":1,\r\n  \"__topic\":\"t\"\r\n}"},
      {"t", ostrel::Value(5), "{\r\n  \"__topic\":\"t\",\r\n  \"__msg\":5\r\n}"},
  };
  std::vector<std::string> want;
  for (const Case& k : cases) {
    EXPECT_FALSE(c->PublishMessage(k.topic, k.value)) << k.frame;
    if (!k.frame.empty()) want.push_back(k.frame);
  }
  ASSERT_TRUE(Eventually([&] { return inbox->PeerSaw().size() == want.size(); }));
  EXPECT_EQ(inbox->PeerSaw(), want);                // in calling order
  EXPECT_EQ(doc.StringByName("__topic", ""), "t");  // the caller's document carries it
  c->Stop();
  c->WaitFor();
  EXPECT_TRUE(c->GetTerminated());
}

TEST(WsHttpClt, SubscribesAllTopicsAgainAfterTheServerRestarts) {
  PyWsPeer peer;
  ScopedCapture capture;
  auto inbox = std::make_shared<Inbox>();
  auto c = Client(inbox, peer.Url("/"));
  c->SubScribleTopic("b, a ,c,,a");
  EXPECT_EQ(c->GetSubscribleTopics(), "a,b,c,");
  c->Start();
  ASSERT_TRUE(Eventually([&] { return inbox->PeerSaw().size() == 1; }));
  c->SubScribleTopic("a,d");
  c->RequestAttachInfoFlag = -1;
  EXPECT_FALSE(c->UnsubScribleTopic(" d"));
  EXPECT_EQ(c->GetSubscribleTopics(), "a,b,c,");
  ASSERT_TRUE(Eventually([&] { return inbox->PeerSaw().size() == 3; }));
  peer.Restart();
  ASSERT_TRUE(Eventually([&] { return inbox->PeerSaw().size() == 4; }));
  EXPECT_EQ(inbox->PeerSaw(),
            (std::vector<std::string>{
                R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b,c","request-attach":0})",
                R"({"__topic":"/cmd","cmd":"subscribe","channels":"d","request-attach":0})",
                R"({"__topic":"/cmd","cmd":"unsubscribe","channels":" d"})",
                R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b,c"})"}));
  EXPECT_EQ(c->GetConnNum(), 2);
  EXPECT_EQ(inbox->connected.load(), 2);
  EXPECT_TRUE(capture.log->Has(ostrel::Sprintf("|[%d]连接服务器(%s)成功, 发送订阅请求:a,b,c",
                                               c->ObjectDNA(), peer.Url("/"))));
  EXPECT_NE(c->LastDisreason().find("]接收出现异常:"), std::string::npos) << c->LastDisreason();
  c->Stop();
  c->WaitFor();
}

TEST(WsHttpClt, RoutesReceivedFrames) {
  PyWsPeer peer;
  ScopedCapture capture;
  testing::ScopedDumpDir dumps;
  auto inbox = std::make_shared<Inbox>();
  auto c = Client(inbox, peer.Url("/"));
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  const std::string says[] = {
      R"(say:{"code":0,"channels":"a,b"})",
      R"(say:{"code":-1,"channels":"a"})",
      "say:xyz",
      "say:" + std::string(300, 'z'),
      R"(sayb:{"__topic":"t","__msg":"binary"})",
      R"(say:{"__topic":"boom"})",
      R"(say:{"__topic":"t","__msg":"m"})",
      R"(say:{"__topic":"t","k":[1,2]})",
      R"(say:{"__topic":"t","__msg":{"k":1}})",
  };
  for (const std::string& s : says)
    ASSERT_FALSE(c->Ws().SendMsg(1, ostrel::Bytes::Copy(s)));
  ASSERT_TRUE(Eventually([&] { return inbox->Got().size() == 3; }));
  EXPECT_EQ(inbox->Got(), (std::vector<std::string>{"t|m", R"(t|{"k":[1,2]})", R"(t|{"k":1})"}));
  EXPECT_TRUE(capture.log->Has(ostrel::Sprintf("4||[%d]订阅通过成功:a,b", c->ObjectDNA())));
  EXPECT_TRUE(capture.log->Has("5||非法的数据:7B 22 63 6F 64 65 22 3A 2D 31 "));
  EXPECT_TRUE(capture.log->Has("5||非法的数据:78 79 7A , 解析异常:"));
  std::string cut;
  for (int i = 0; i < 256; i++)
    cut += "7A ";
  EXPECT_TRUE(capture.log->Has("5||非法的数据:" + cut + "…, 解析异常:"));  // hex cut at 256 bytes
  EXPECT_FALSE(capture.log->Has("62 69 6E"));  // the binary frame is dropped unlogged
  EXPECT_EQ(dumps.Count(), 1);                 // the throwing callback; reading went on
  c->Stop();
  c->WaitFor();
}

TEST(WsHttpClt, TalksToTheTopicService) {
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = NewWsHttpServiceHandleEx(
      [mux](std::string_view p, goutils::gohttp::HandlerRef h) { mux->RegisterHandler(p, h); },
      [mux](std::string_view p) { mux->UnRegisterHandleFunc(p); });
  ASSERT_TRUE(svc->ConfigServiceUrl("/ws"));
  goutils::gohttp::testing::TestServer s(mux);
  std::string url = "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws";
  auto inbox = std::make_shared<Inbox>();
  auto sub = Client(inbox, url);
  sub->RequestAttachInfoFlag = 1;
  sub->SubScribleTopic("t1");
  auto pub = Client(std::make_shared<Inbox>(), url);
  sub->Start();
  pub->Start();
  ASSERT_TRUE(Eventually([&] { return pub->IsConnected() && svc->Online() == 2; }));
  // The subscription is in place once the service wrote its reply, which is logged.
  ASSERT_TRUE(Eventually([&] { return sub->IsConnected(); }));
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("x", 1);
  ASSERT_TRUE(Eventually([&] {
    // Published until the subscription has been taken (the command races the first publish).
    if (!inbox->Got().empty()) return true;
    (void)pub->PublishMessage("t1", ostrel::Value("hello"));
    return false;
  }));
  ASSERT_FALSE(pub->PublishMessage("t1", ostrel::Value(std::make_shared<SuperValue>(doc))));
  ASSERT_TRUE(
      Eventually([&] { return inbox->Got().size() >= 2 && inbox->Got().back() != "t1|hello"; }));
  EXPECT_EQ(inbox->Got().front(), "t1|hello");
  std::string last = inbox->Got().back();
  EXPECT_TRUE(last.starts_with(R"(t1|{"x":1,"info":{"from-addr":"127.0.0.1:)")) << last;
  sub->Stop();
  pub->Stop();
  sub->WaitFor();
  pub->WaitFor();
  EXPECT_TRUE(Eventually([&] { return svc->Online() == 0; }));
  svc->Close();
}

}  // namespace
}  // namespace myproj::prjhttpws
