// The topic service against python3-websockets clients: an Origin that is an absolute URL or
// path needed, subscribe replies with their members in order, deliveries with and without
// the sender's address, echoes, online counts; clients that stop reading dropped and cut
// while another keeps receiving; topics and subscriptions gone with their clients.
#include "MyProj/PrjHttpWs/ws_http_service.h"

#include <gtest/gtest.h>
#include <map>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "testutil/threads.h"

namespace myproj::prjhttpws {
namespace {

using goutils::gohttp::testing::RunCommand;
using goutils::gohttp::testing::ShellQuote;
using goutils::gohttp::testing::TestServer;
using testutil::Eventually;

std::shared_ptr<WsHttpService> ServiceOn(
    const std::shared_ptr<goutils::gohttp::GoHttpServeMux>& mux) {
  auto svc = NewWsHttpServiceHandleEx(
      [mux](std::string_view p, goutils::gohttp::HandlerRef h) { mux->RegisterHandler(p, h); },
      [mux](std::string_view p) { mux->UnRegisterHandleFunc(p); });
  EXPECT_TRUE(svc->ConfigServiceUrl("/ws"));
  return svc;
}

// Runs a Python client script with the service's URL (`url`, `port`), its own Origin (`own`)
// and the raw clients of ws_raw.py.
std::string RunClients(const TestServer& s, const std::string& body) {
  std::string script = R"PY(
import asyncio, json, os, sys, websockets
sys.path.insert(0, os.environ.get("PEX_SOURCE_DIR", ".") + "/tests/MyProj/PrjHttpWs")
import ws_raw
url = sys.argv[1]
port = int(url.split(":")[2].split("/")[0])
own = "http://127.0.0.1:%d" % port
)PY" + body + "\nasyncio.run(main())\n";
  std::string url = "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws";
  return RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + url + " 2>&1");
}

TEST(WsHttpService, TopicsOverRealClients) {
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = NewWsHttpServiceHandleEx(
      [mux](std::string_view p, goutils::gohttp::HandlerRef h) { mux->RegisterHandler(p, h); },
      [mux](std::string_view p) { mux->UnRegisterHandleFunc(p); });
  EXPECT_TRUE(svc->ConfigServiceUrl("/ws"));
  EXPECT_FALSE(svc->ConfigServiceUrl("/ws"));
  TestServer s(mux);
  std::string script = R"PY(
import asyncio, json, sys, websockets
url = sys.argv[1]
own = "http://127.0.0.1:" + url.split(":")[2].split("/")[0]
async def main():
    for origin in (None, "null", "http://evil.example", "/page"):
        try:
            async with websockets.connect(url, origin=origin) as ws:
                print(origin, "accepted")
        except websockets.InvalidStatusCode as e:
            print(origin, e.status_code)
    async with websockets.connect(url, origin=own) as a, websockets.connect(url, origin=own) as b:
        await a.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "t1, t2,,t1", "request-attach": 1}))
        r = json.loads(await a.recv())
        print(list(r.keys()), r["code"], r["channels"], r["n"], r["client-addr"] != "")
        await b.send(json.dumps({"__topic": "t1", "x": 1}))
        m = await a.recv()
        d = json.loads(m)
        print(d["__topic"], d["x"], d["info"]["from-addr"] != "", "\r\n" in m)
        await b.send(json.dumps({"__topic": "__ECHO", "y": "中"}))
        print(json.loads(await b.recv()))
        await a.send(json.dumps({"__topic": "/cmd", "cmd": "unsubscribe", "channels": "t2,zz"}))
        r = json.loads(await a.recv())
        print(list(r.keys()), r["n"])
asyncio.run(main())
)PY";
  std::string url = "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws";
  std::string out = RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + url + " 2>&1");
  EXPECT_EQ(out,
            "None 403\n"
            "null 403\n"
            "http://evil.example accepted\n"
            "/page accepted\n"
            "['code', 'channels', 'n', 'client-addr'] 0 t1, t2,,t1 2 True\n"
            "t1 1 True True\n"
            "{'__topic': '__ECHO', 'y': '中'}\n"
            "['code', 'channels', 'n'] 1\n");
  EXPECT_TRUE(testutil::Eventually([&] { return svc->Online() == 0; }));
  svc->Close();
}

TEST(WsHttpService, JoinsFragmentsDropsBinaryAndBadFramesAndPublishesTheRestOnUnkown) {
  testing::ScopedCapture capture;
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = ServiceOn(mux);
  TestServer s(mux);
  std::string out = RunClients(s, R"PY(
async def main():
    async with websockets.connect(url, origin=own) as a, websockets.connect(url, origin=own) as b:
        await a.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "t1,unkown"}))
        await a.recv()
        await b.send(['{"__topic": "t1",', ' "x":', ' 1}'])
        print(json.loads(await a.recv()))
        await b.send(b"\x01\x02")
        await b.send("y" * 500)
        await b.send("{}")
        print(repr(await a.recv()))
)PY");
  EXPECT_EQ(out, "{'__topic': 't1', 'x': 1}\n'{\\r\\n\\r\\n}'\n");
  std::vector<std::string> bad;
  for (const auto& l : capture.log->Lines())
    if (l.find("非法的数据") != std::string::npos) bad.push_back(l);
  ASSERT_EQ(bad.size(), 1u);  // the binary frame is dropped without a line
  EXPECT_TRUE(bad[0].starts_with("5||非法的数据:" + std::string(127, 'y') + "..., from:127.0.0.1:"))
      << bad[0];
  EXPECT_TRUE(Eventually([&] { return svc->Online() == 0; }));
}

TEST(WsHttpService, OnWsConnectedRefusesAClient) {
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = ServiceOn(mux);
  std::atomic<int> asked{0};
  svc->OnWsConnected = [&](WsHttpService& self, WsSvrConn& conn) {
    EXPECT_EQ(self.Online(), 1);
    EXPECT_TRUE(conn.String().starts_with("127.0.0.1:"));
    asked++;
    return false;
  };
  TestServer s(mux);
  std::string out = RunClients(s, R"PY(
async def main():
    async with websockets.connect(url, origin=own) as a:
        try:
            await a.recv()
        except websockets.ConnectionClosed:
            print("closed")
)PY");
  EXPECT_EQ(out, "closed\n");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(Eventually([&] { return svc->Online() == 0; }));
}

// Eight subscribers that stop reading cost only themselves: their frames are dropped once
// their queues are full (no worker waits for them), they are cut once a write stalls, and a
// client of another topic gets every frame meanwhile.
TEST(WsHttpService, SlowSubscribersAreDroppedAndCutWhileOthersKeepReceiving) {
  testing::ScopedCapture capture;
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = ServiceOn(mux);
  goutils::gohttp::WsOptions o = goutils::gohttp::WsServerOptions();
  o.send_queue_bytes = 64 << 10;
  o.write_timeout = std::chrono::seconds(2);
  svc->SetConnOptions(o);
  std::promise<void> ready;
  svc->OnTransTopic = [&](WsHttpService&, WsSvrConn&, std::string_view topic, SuperValue&) {
    if (topic == "ready") ready.set_value();
    return ostrel::Value();
  };
  std::mutex mu;
  std::vector<std::weak_ptr<WsSvrConn>> conns;
  svc->OnWsConnected = [&](WsHttpService&, WsSvrConn& conn) {
    std::lock_guard lock(mu);
    conns.push_back(conn.weak_from_this());
    return true;
  };
  TestServer s(mux);
  auto clients = std::async(std::launch::async, [&] {
    return RunClients(s, R"PY(
async def main():
    slow = [ws_raw.connect("127.0.0.1", port, "/ws", own) for _ in range(8)]
    for c in slow:
        ws_raw.command(c, {"__topic": "/cmd", "cmd": "subscribe", "channels": "slow"})
    async with websockets.connect(url, origin=own) as fast:
        await fast.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "fast"}))
        await fast.recv()
        await fast.send(json.dumps({"__topic": "ready"}))
        seen = [json.loads(await asyncio.wait_for(fast.recv(), 60))["__msg"] for _ in range(100)]
        print(seen == [str(i) for i in range(100)])
        print("slow cut", await ws_raw.wait_closed(slow))
)PY");
  });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The slow ones get blocks until the kernel holds all it takes for them and they are cut.
  const std::string block(8 << 10, 'x');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 100 || (svc->CutN() < 8 && std::chrono::steady_clock::now() < until); ++i) {
    for (int j = 0; j < 4; ++j)
      svc->DispatchMessage("slow", ostrel::Value(block));
    if (i < 100) svc->DispatchMessage("fast", ostrel::Value(std::to_string(i)));
    if (i >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the blocks
  }
  EXPECT_EQ(clients.get(), "True\nslow cut True\n");
  EXPECT_GT(svc->DropN(), 0);
  EXPECT_TRUE(Eventually([&] { return svc->CutN() == 8; })) << svc->CutN();
  // Each slow client's bursts of drops are told as they begin and with their count as they
  // end (room again, or the cut); the counts add up to no more than the service counted (a
  // frame dropped once the cut was told is counted only).
  const auto [begun, open, counted] = testing::ReadDropBursts(capture.log->Lines());
  EXPECT_EQ(open.size(), 8u);
  for (const auto& [peer, left] : open)
    EXPECT_EQ(left, 0) << peer;
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, svc->DropN());
  EXPECT_TRUE(capture.log->Has("已断开:websocket: write timeout"));
  EXPECT_TRUE(Eventually([&] { return svc->Online() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(testing::DeliveriesDrained(conns));
}

// Topics come from clients: once no client holds them they are gone from the hub, and a
// subscribe handled after its client closed (its command still queued) subscribes nothing.
TEST(WsHttpService, TopicsAndSubscriptionsGoWithTheirClients) {
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = ServiceOn(mux);
  std::mutex mu;
  std::vector<std::shared_ptr<WsSvrConn>> kept;
  svc->OnWsConnected = [&](WsHttpService&, WsSvrConn& conn) {
    std::lock_guard lock(mu);
    kept.push_back(conn.shared_from_this());
    return true;
  };
  TestServer s(mux);
  std::string out = RunClients(s, R"PY(
async def one(i):
    async with websockets.connect(url, origin=own) as ws:
        for k in range(30):
            topics = ",".join("t%d-%d" % (i, k * 10 + j) for j in range(10))
            await ws.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": topics}))
            await ws.recv()
        await ws.send(json.dumps({"__topic": "/cmd", "cmd": "unsubscribe", "channels": "t%d-0" % i}))
        return json.loads(await ws.recv())["n"]
async def main():
    print(await asyncio.gather(*[one(i) for i in range(20)]))
)PY");
  EXPECT_EQ(out, "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n");
  ASSERT_TRUE(Eventually([&] { return svc->Online() == 0; }));
  EXPECT_EQ(svc->TopicCounts(), (std::pair<int, int>{1, 1}));  // "/cmd", the service's own
  std::lock_guard lock(mu);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept[0]->SubscribleChannel("late, later"), 0);
  EXPECT_EQ(svc->TopicCounts(), (std::pair<int, int>{1, 1}));
}

}  // namespace
}  // namespace myproj::prjhttpws
