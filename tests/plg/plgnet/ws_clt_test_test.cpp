// The WebSocket load test plug-in: runs refused without a URL or outside their bounds (also
// across overlapping runs), and real runs against the topic service of this project, at the
// configured URL or the request's, counted from start to stop.
#include "plg/plgnet/ws_clt_test_plg.h"

#include <gtest/gtest.h>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/urlescape.h"
#include "testutil/threads.h"
#include "ws_clt_fixture.h"

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;
using testutil::Eventually;

// The topic service on a loopback port of its own.
struct Service {
  Service()
      : mux(std::make_shared<goutils::gohttp::GoHttpServeMux>("/")),
        svc(myproj::prjhttpws::NewWsHttpServiceHandleEx(
            [m = mux](std::string_view p, goutils::gohttp::HandlerRef h) {
              m->RegisterHandler(p, h);
            },
            [m = mux](std::string_view p) { m->UnRegisterHandleFunc(p); })),
        server(mux) {
    EXPECT_TRUE(svc->ConfigServiceUrl("/ws"));
    svc->ConfigMonitor(send, recv);
  }
  ~Service() { svc->Close(); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws"; }

  std::shared_ptr<goutils::gohttp::GoHttpServeMux> mux;
  std::shared_ptr<myproj::prjhttpws::WsHttpService> svc;
  goutils::gohttp::testing::TestServer server;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send =
      goutils::utils::NewMonitorSpeedSizeRec();
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv =
      goutils::utils::NewMonitorSpeedSizeRec();
};

TEST(WsCltTestPlug, RefusesRunsWithoutAConfiguredUrlOrOutsideTheBounds) {
  auto plug = testing::Load<ProjWsCltTestPlug>("wsclt-test-bad", "net.wsclt.test", "{}");
  ASSERT_TRUE(plug);
  EXPECT_EQ(ostrel::ErrText(plug->ReloadConf(testing::JsonDoc(R"({"do":{}})"))), "缺少url");
  EXPECT_EQ(testing::DoPage(*plug, "action=1").body, R"({"code":-1,"msg":"\u7F3A\u5C11url"})");
  EXPECT_NE(testing::DoPage(*plug, "").body.find("测试开始"), std::string::npos);

  EXPECT_FALSE(plug->ReloadConf(testing::JsonDoc(R"({"url":"ws://127.0.0.1:1/"})")));
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {R"("client-n":0)", "client-n必须在1到1000之间:0"},
      {R"("client-n":1001)", "client-n必须在1到1000之间:1001"},
      {R"("secs":0)", "secs不能小于1:0"},
      {R"("secs":-1)", "secs不能小于1:-1"},
      {R"("topic-n":0)", "topic-n必须在1到100000之间:0"},
      {R"("data-n":-1)", "data-n必须在0到16777216之间:-1"},
      {R"("data-n":16777217)", "data-n必须在0到16777216之间:16777217"},
      {R"("sleepms":-1)", "sleepms不能小于0:-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ostrel::ErrText(plug->ReloadConf(testing::JsonDoc(R"({"do":{)" + c.args + "}}"))),
              c.err)
        << c.args;
  }
  EXPECT_EQ(testing::DoPage(*plug, "action=1&client-n=1001").body.find(R"({"code":-1,)"), 0u);
  EXPECT_EQ(plug->StartN(), 0);
  testing::Unload("wsclt-test-bad");
}

TEST(WsCltTestPlug, BoundsTheClientsOfOverlappingRuns) {
  myproj::prjhttpws::testing::ScopedCapture quiet;  // every client warns of its failed dial
  // Runs long enough that none ends while the next one is checked.
  auto plug = testing::Load<ProjWsCltTestPlug>(
      "wsclt-test-cap", "net.wsclt.test",
      R"({"url":"ws://127.0.0.1:1/","do":{"client-n":600,"secs":10,"sleepms":0}})");
  ASSERT_TRUE(plug);
  EXPECT_EQ(plug->StartN(), 600);
  EXPECT_EQ(
      ostrel::ErrText(plug->ReloadConf(testing::JsonDoc(R"({"do":{"client-n":401,"secs":10}})"))),
      "运行中的测试客户端(600)加上client-n(401)超过上限1000");
  EXPECT_FALSE(plug->ReloadConf(testing::JsonDoc(R"({"do":{"client-n":400,"secs":10}})")));
  EXPECT_EQ(plug->StartN(), 1000);
  // Once the runs have ended, their clients no longer count.
  ASSERT_TRUE(Eventually([&] { return plug->StopN() == 1000; }, std::chrono::seconds(40)));
  EXPECT_EQ(plug->OnlineN(), 0);
  EXPECT_FALSE(plug->ReloadConf(testing::JsonDoc(R"({"do":{"client-n":1000,"secs":1}})")));
  ASSERT_TRUE(Eventually([&] { return plug->StopN() == 2000; }));
  testing::Unload("wsclt-test-cap");
}

// The run lasts long enough for a loaded machine to connect all its clients while it lasts;
// the pace and the spread over topics keep the fan-out from starving the connects of the last.
TEST(WsCltTestPlug, RunsTwoHundredClientsForThirtySecondsAgainstTheTopicService) {
  Service service;
  auto plug = testing::Load<ProjWsCltTestPlug>(
      "wsclt-test-200", "net.wsclt.test",
      ostrel::Sprintf(
          R"({"url":"%s","do":{"client-n":200,"secs":30,"topic-n":20,"data-n":64,"sleepms":500}})",
          service.Url()));
  ASSERT_TRUE(plug);
  EXPECT_EQ(plug->StartN(), 200);
  EXPECT_EQ(plug->StatusDoc().StringByName("dura", ""), "30s");
  ASSERT_TRUE(Eventually([&] { return plug->OnlineN() == 200 && service.svc->Online() == 200; },
                         std::chrono::seconds(30)));
  // Every client publishes, and the service delivers to the subscribers of each topic.
  ASSERT_TRUE(Eventually([&] { return service.recv->CurrN.load() >= 2000; }));
  ASSERT_TRUE(Eventually([&] { return service.send->CurrN.load() > 0; }));
  ASSERT_TRUE(Eventually(
      [&] { return plug->StopN() == 200 && plug->OnlineN() == 0 && service.svc->Online() == 0; },
      std::chrono::seconds(60)));
  EXPECT_EQ(plug->StartN(), 200);
  auto status = plug->StatusDoc();
  const char* keys[] = {"send-info", "recv-info", "online-n", "start-n",
                        "stop-n",    "dura",      "drop-n"};
  ASSERT_EQ(status.Count(), static_cast<std::int64_t>(std::size(keys)));
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(status.KeyNameByIndex(static_cast<std::int64_t>(i)), keys[i]);
  EXPECT_EQ(status.AsInt64("stop-n", 0), 200);
  EXPECT_EQ(status.AsInt64("drop-n", -1), 0);
  testing::Unload("wsclt-test-200");
}

TEST(WsCltTestPlug, ActionStartsARunAgainstTheConfiguredServer) {
  Service service;
  auto plug = testing::Load<ProjWsCltTestPlug>("wsclt-test-do", "net.wsclt.test",
                                               ostrel::Sprintf(R"({"url":"%s"})", service.Url()));
  ASSERT_TRUE(plug);
  EXPECT_EQ(plug->StatusDoc().StringByName("dura", ""), "0s");
  auto reply = testing::JsonDoc(
      testing::DoPage(*plug, "action=1&client-n=2&secs=1&topic-n=1&data-n=0").body);
  EXPECT_EQ(reply.AsInt64("code", -1), 0);
  EXPECT_EQ(reply.StringByName("msg", ""), "测试开始");
  EXPECT_EQ(reply.StringByName("t", "").size(), 19u);
  EXPECT_EQ(plug->StartN(), 2);
  ASSERT_TRUE(Eventually([&] { return plug->StopN() == 2 && plug->OnlineN() == 0; }));
  EXPECT_EQ(plug->StatusDoc().StringByName("dura", ""), "1s");
  EXPECT_NE(testing::Status(*plug, "").body.find("stop-n"), std::string::npos);
  testing::Unload("wsclt-test-do");
}

// The console is authenticated and refuses cross-site requests: a request may aim its run at a
// server of its own, as a declaration may.
TEST(WsCltTestPlug, ActionRunsAgainstTheRequestsServerOverTheConfiguredOne) {
  Service service;
  auto plug = testing::Load<ProjWsCltTestPlug>("wsclt-test-url", "net.wsclt.test",
                                               R"({"url":"ws://127.0.0.1:1/"})");
  ASSERT_TRUE(plug);
  auto reply =
      testing::JsonDoc(testing::DoPage(*plug, "action=1&client-n=2&secs=5&topic-n=1&data-n=0&url=" +
                                                  ostrel::QueryEscape(service.Url()))
                           .body);
  EXPECT_EQ(reply.StringByName("msg", ""), "测试开始");
  // Each client subscribes its topic as it connects: frames reach the request's server.
  EXPECT_TRUE(Eventually([&] { return service.recv->CurrN.load() > 0; }));
  ASSERT_TRUE(Eventually([&] { return plug->StopN() == 2 && plug->OnlineN() == 0; }));
  testing::Unload("wsclt-test-url");
}

}  // namespace
}  // namespace plg::plgnet
