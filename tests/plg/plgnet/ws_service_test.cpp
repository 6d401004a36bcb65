// The WebSocket service plug-in against python3-websockets clients: random session ids and
// "/onconnected", subscribe counts, "unkown", frames that are not text or not JSON, sending to
// one session, refusing a connection, and which configuration key wins.
#include "plg/plgnet/ws_service_plg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

class WsServiceTest : public testing::WsServTest {
 protected:
  static std::shared_ptr<PlgHttpWsService> MakeService(std::string_view id, std::string_view conf) {
    return std::dynamic_pointer_cast<PlgHttpWsService>(Make("net.ws.service", id, conf));
  }
};

TEST_F(WsServiceTest, ConnectionsCommandsAndSendingToOneSession) {
  myproj::prjhttpws::testing::ScopedCapture capture;
  auto plug = MakeService("svc1", R"({"serviceurl":"/ws27/svc"})");
  ASSERT_TRUE(plug);
  std::mutex mu;
  std::vector<std::shared_ptr<WsServiceConn>> records;
  std::string unknown, told;
  plug->SubscribeChannel("/onconnected", Value("t"),
                         [&](const Value& sender, std::string_view, const Value&, const Value& data,
                             const Value&, bool&) {
                           std::lock_guard lock(mu);
                           EXPECT_EQ(ostrel::ToString(data), "onconnect");
                           records.push_back(sender.As<WsServiceConn>());
                           return true;
                         });
  plug->SubscribeChannel(
      "unkown", Value("t"),
      [&](const Value&, std::string_view, const Value&, const Value& data, const Value&, bool&) {
        std::lock_guard lock(mu);
        if (auto doc = data.As<SuperValue>()) unknown = doc->AsJSONString(true);
        return true;
      });
  plug->SubscribeChannel(
      "tell", Value("t"),
      [&](const Value& sender, std::string_view, const Value&, const Value&, const Value&, bool&) {
        auto record = sender.As<WsServiceConn>();
        EXPECT_TRUE(record);
        {
          std::lock_guard lock(mu);
          told = record->GetSessionID();
        }
        const Value text("lone text");
        EXPECT_FALSE(plug->SendKVs(record->GetSessionID(), std::span<const Value>(&text, 1)));
        EXPECT_FALSE(
            plug->SendKVs(record->GetSessionID(), std::vector<Value>{Value("hello"), Value(1)}));
        return true;
      });
  const std::string out = RunClients(R"PY(
async def main():
    async with conn("/ws27/svc") as a, conn("/ws27/svc") as b:
        sub = {"__topic": "/cmd", "cmd": "subscribe", "channels": "a, b,a"}
        await a.send(json.dumps(sub))
        r = await a.recv()
        d = json.loads(r)
        print(list(d.keys()), d["n"], d["channels"], d["client-addr"].startswith("127.0.0.1:"), "\r\n" in r)
        print((await cmd(a, sub))["n"])
        r = await cmd(a, {"__topic": "/cmd", "cmd": "unsubscribe", "channels": "a, b,a"})
        print(list(r.keys()), r["n"])
        await b.send(json.dumps({"x": 1}))
        await b.send(b"\x01\x02")
        await b.send("not json " + "x" * 200)
        print(await cmd(b, {"__topic": "__ECHO", "y": "中"}))
        await a.send(json.dumps({"__topic": "tell"}))
        print(await a.recv())
        try:
            print(await asyncio.wait_for(b.recv(), 1))
        except asyncio.TimeoutError:
            print("b got nothing")
)PY");
  std::lock_guard lock(mu);
  EXPECT_EQ(out,
            "['code', 'channels', 'n', 'client-addr'] 2 a, b,a True True\n"
            "0\n"
            "['code', 'channels', 'n'] 2\n"
            "{'__topic': '__ECHO', 'y': '中'}\n"
            "{\r\n  \"__topic\":\"" +
                told + "\",\r\n  \"hello\":1\r\n}\n" + "b got nothing\n");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    const std::string& id = record->GetSessionID();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    })) << id;
  }
  EXPECT_NE(records[0]->GetSessionID(), records[1]->GetSessionID());
  EXPECT_EQ(unknown, R"({"x":1})");
  EXPECT_TRUE(capture.log->Has("|svc1|收到非法的Websocket数据, msgtype:2, from:127.0.0.1:"));
  EXPECT_TRUE(capture.log->Has("|svc1|收到非法的Websocket数据:not json " + std::string(118, 'x') +
                               "..., from:127.0.0.1:"));
  EXPECT_TRUE(::testutil::Eventually([&] { return plug->Online() == 0; }));
  EXPECT_FALSE(records[0]->Request());
  (void)plug->Close();
}

TEST_F(WsServiceTest, APlugInRefusesAConnectionAndReadsItsRequest) {
  auto plug = MakeService("svc2", R"({"wsurl":"/ws27/first","serviceurl":"/ws27/refuse"})");
  ASSERT_TRUE(plug);
  EXPECT_EQ(plug->ServiceURL(), "/ws27/refuse");
  std::mutex mu;
  std::string query;
  plug->SubscribeChannel(
      "/onconnected", Value("t"),
      [&](const Value& sender, std::string_view, const Value&, const Value&, const Value&, bool&) {
        auto record = sender.As<WsServiceConn>();
        if (auto r = record->Request()) {
          std::lock_guard lock(mu);
          query = r->url.RawQuery;
        }
        record->RequestDis();
        return true;
      });
  const std::string out = RunClients(R"PY(
async def main():
    async with conn("/ws27/refuse?token=bad") as a:
        print(await closed(a))
)PY");
  EXPECT_EQ(out, "True\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(query, "token=bad");
  (void)plug->Close();
}

// Topics come from clients (their session ids too): once no client holds them they are gone
// from the hub, while a topic a plug-in holds stays; a record subscribes nothing once its
// connection has ended.
TEST_F(WsServiceTest, ClientTopicsGoWithTheirClientsAndPlugInTopicsStay) {
  auto plug = MakeService("svct", R"({"serviceurl":"/ws27/topics"})");
  ASSERT_TRUE(plug);
  std::mutex mu;
  std::vector<std::shared_ptr<WsServiceConn>> records;
  plug->SubscribeChannel(
      "/onconnected", Value("t"),
      [&](const Value& sender, std::string_view, const Value&, const Value&, const Value&, bool&) {
        std::lock_guard lock(mu);
        records.push_back(sender.As<WsServiceConn>());
        return true;
      });
  plug->SubscribeChannel("kept", Value("t"),
                         [](const Value&, std::string_view, const Value&, const Value&,
                            const Value&, bool&) { return true; });
  const std::string out = RunClients(R"PY(
async def one(i):
    async with conn("/ws27/topics") as ws:
        topics = ",".join(["kept"] + ["t%d-%d" % (i, j) for j in range(30)])
        return (await cmd(ws, {"__topic": "/cmd", "cmd": "subscribe", "channels": topics}))["n"]
async def main():
    print(await asyncio.gather(*[one(i) for i in range(10)]))
)PY");
  EXPECT_EQ(out, "[31, 31, 31, 31, 31, 31, 31, 31, 31, 31]\n");
  ASSERT_TRUE(::testutil::Eventually([&] { return plug->Online() == 0; }));
  EXPECT_EQ(plug->TopicCounts(), (std::pair<int, int>{2, 2}));  // "/onconnected" and "kept"
  std::lock_guard lock(mu);
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0]->SubscribleChannel("late"), 0);
  EXPECT_EQ(plug->TopicCounts(), (std::pair<int, int>{2, 2}));
  (void)plug->Close();
}

}  // namespace
}  // namespace plg::plgnet
