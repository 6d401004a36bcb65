// The topic service against python3-websockets clients: Origin refused and allowed,
// subscribe replies with their members in order, deliveries with and without the sender's
// address, echoes, online counts.
#include "MyProj/PrjHttpWs/ws_http_service.h"

#include <gtest/gtest.h>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "testutil/threads.h"

namespace myproj::prjhttpws {
namespace {

using goutils::gohttp::testing::RunCommand;
using goutils::gohttp::testing::ShellQuote;
using goutils::gohttp::testing::TestServer;

std::shared_ptr<WsHttpService> ServiceOn(
    const std::shared_ptr<goutils::gohttp::GoHttpServeMux>& mux) {
  auto svc = NewWsHttpServiceHandleEx(
      [mux](std::string_view p, goutils::gohttp::HandlerRef h) { mux->RegisterHandler(p, h); },
      [mux](std::string_view p) { mux->UnRegisterHandleFunc(p); });
  EXPECT_TRUE(svc->ConfigServiceUrl("/ws"));
  return svc;
}

// Runs a Python client script with the service's URL and its own Origin.
std::string RunClients(const TestServer& s, const std::string& body) {
  std::string script = R"PY(
import asyncio, json, sys, websockets
url = sys.argv[1]
own = "http://127.0.0.1:" + url.split(":")[2].split("/")[0]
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
    try:
        async with websockets.connect(url, origin="http://evil.example") as ws:
            print("evil accepted")
    except websockets.InvalidStatusCode as e:
        print("evil", e.status_code)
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
            "evil 403\n"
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

}  // namespace
}  // namespace myproj::prjhttpws
