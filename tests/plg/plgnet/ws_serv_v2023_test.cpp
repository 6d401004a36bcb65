// The WebSocket topic service plug-in against python3-websockets clients: session ids, the
// subscribe and publish replies, filters, the byte-exact echo, non-JSON, publications from
// plug-ins, plug-in subscribers, per-session order under concurrent publishers, the status.
#include "plg/plgnet/ws_serv_v2023.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

class WsServV2023Test : public testing::WsServTest {
 protected:
  // `more`: further keys of the configuration, with their leading comma.
  static std::shared_ptr<PlgHttpWsServV2023> MakeV2023(std::string_view id, std::string_view path,
                                                       std::string_view more = "") {
    auto obj = Make("net.ws.serv.v2023", id,
                    R"({"serviceurl":")" + std::string(path) + "\"" + std::string(more) + "}");
    return std::dynamic_pointer_cast<PlgHttpWsServV2023>(obj);
  }
};

TEST_F(WsServV2023Test, SessionIdsFollowThePlugInId) {
  auto plug = MakeV2023("ws1", "/ws27/ids");
  ASSERT_TRUE(plug);
  std::mutex mu;  // the subscriber runs on a worker thread
  std::vector<std::string> seen;
  plug->SubscribeChannel(
      "ids", Value("t"),
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        auto ids = plug->SessionIds();
        std::lock_guard lock(mu);
        seen = std::move(ids);
        return true;
      });
  const std::string out = RunClients(R"PY(
async def main():
    socks = []
    for i in range(10):
        ws = await conn("/ws27/ids").__aenter__()
        await cmd(ws, {"__topic": "/cmd", "cmd": "subscribe", "channels": "c"})
        socks.append(ws)
    print(await cmd(socks[9], {"__topic": "ids"}))
    for ws in socks:
        await ws.close()
)PY");
  EXPECT_EQ(out, "{'code': 0, 'topic': 'ids', 'n': 1}\n");
  std::unique_lock lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"ws11", "ws110", "ws12", "ws13", "ws14", "ws15", "ws16",
                                            "ws17", "ws18", "ws19"}));
  lock.unlock();
  EXPECT_TRUE(::testutil::Eventually([&] { return plug->Online() == 0; }));
  (void)plug->Close();
}

TEST_F(WsServV2023Test, ClientProtocolRepliesFiltersEchoAndNonJson) {
  auto plug = MakeV2023("wsp", "/ws27/proto", R"(,"allowed-origins":"http://origin.example:8080")");
  ASSERT_TRUE(plug);
  const std::string out = RunClients(R"PY(
async def main():
    async with conn("/ws27/proto", origin="http://origin.example:8080") as a, conn("/ws27/proto") as b:
        await a.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": " a, b ,,a"}))
        print(await a.recv())
        # a publication on a channel the client holds reaches it before its reply
        await a.send(json.dumps({"__topic": "a", "v": 1}))
        m1 = await a.recv()
        print(json.loads(m1), "\r\n  " in m1, await a.recv())
        print((await cmd(a, {"__topic": "/cmd", "cmd": "unsubscribe", "channels": "zz"}))["n"])
        print((await cmd(a, {"__topic": "/cmd", "cmd": "unsubscribe", "channels": "a"}))["n"])
        print((await cmd(a, {"__topic": "/cmd", "cmd": "subscribe", "channels": "a/#"}))["n"])
        for t in ["a/b", "b2", "a/b/c"]:
            print(t, await cmd(b, {"__topic": t, "k": t}))
        print([json.loads(await a.recv())["k"] for _ in range(2)])
        echo = '{"__topic" : "__ECHO",  "z":[1, 2],"中":"文"}'
        await b.send(echo)
        print(await b.recv() == echo)
        await b.send(json.dumps({"x": 1}))
        print(await b.recv())
        await a.send("hello")
        print(await closed(a), await closed(b))
)PY");
  EXPECT_EQ(out,
            "{\"code\":0,\"cmd\":\"subscribe\",\"channels\":\" a, b ,,a\",\"n\":4,"
            "\"client-addr\":\"http://origin.example:8080\"}\n"
            "{'__topic': 'a', 'v': 1} True {\"code\":0,\"topic\":\"a\",\"n\":1}\n"
            "0\n1\n1\n"
            "a/b {'code': 0, 'topic': 'a/b', 'n': 1}\n"
            "b2 {'code': 0, 'topic': 'b2', 'n': 0}\n"
            "a/b/c {'code': 0, 'topic': 'a/b/c', 'n': 1}\n"
            "['a/b', 'a/b/c']\n"
            "True\n"
            "{\"code\":0,\"topic\":\"\",\"n\":0}\n"
            "True False\n");
  (void)plug->Close();
}

TEST_F(WsServV2023Test, PlugInsPublishAndSubscribe) {
  auto plug = MakeV2023("wsk", "/ws27/kvs");
  ASSERT_TRUE(plug);
  std::mutex mu;  // the subscriber runs on a worker thread
  std::string seen_topic, seen_text, caller_doc;
  plug->SubscribeChannel(
      "go/+", Value("peer"),
      [&](const Value& sender, std::string_view topic, const Value& id, const Value& data,
          const Value&, bool&) {
        std::lock_guard lock(mu);
        seen_topic = std::string(topic);
        seen_text = data.kind() == ostrel::Kind::String ? data.AsString() : "?";
        EXPECT_TRUE(sender.IsNull());
        EXPECT_EQ(ostrel::ToString(id), "peer");
        auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
        doc->SetKeyValue("d", 1);
        EXPECT_FALSE(plug->SendKVs("x", std::vector<Value>{Value(doc)}));
        caller_doc = doc->AsJSONString(false);
        EXPECT_FALSE(plug->DispatchData("y", Value(), Value("exact text"), Value()));
        EXPECT_FALSE(plug->SendKVs("x", std::vector<Value>{Value("k"), Value(1)}));
        // Nothing for a lone value of another kind, an error for odd pairs.
        EXPECT_FALSE(plug->SendKVs("x", std::vector<Value>{Value(7)}));
        EXPECT_TRUE(plug->SendKVs("x", std::vector<Value>{Value("k"), Value(1), Value("j")}));
        return true;
      });
  const std::string out = RunClients(R"PY(
async def main():
    async with conn("/ws27/kvs?channels=x,%20y") as b:
        await b.send(json.dumps({"__topic": "go/1", "q": 2}))
        for _ in range(4):
            print(repr(await b.recv()))
)PY");
  EXPECT_EQ(out,
            "'{\\r\\n  \"d\":1,\\r\\n  \"__topic\":\"x\"\\r\\n}'\n"
            "'exact text'\n"
            "'{\\r\\n  \"__topic\":\"x\",\\r\\n  \"k\":1\\r\\n}'\n"
            "'{\"code\":0,\"topic\":\"go/1\",\"n\":1}'\n");
  std::unique_lock lock(mu);
  EXPECT_EQ(seen_topic, "go/1");
  EXPECT_EQ(seen_text, "{\r\n  \"__topic\":\"go/1\",\r\n  \"q\":2\r\n}");
  EXPECT_NE(caller_doc.find("\"__topic\""), std::string::npos) << caller_doc;
  lock.unlock();
  EXPECT_TRUE(plug->UnsubscribeChannel("go/+", Value("peer")));
  EXPECT_FALSE(plug->UnsubscribeChannel("never", Value("peer")));
  (void)plug->Close();
}

TEST_F(WsServV2023Test, FramesToOneSessionKeepEachPublishersOrder) {
  auto plug = MakeV2023("wso", "/ws27/order");
  ASSERT_TRUE(plug);
  constexpr int kThreads = 8, kEach = 250;
  std::promise<void> go;
  std::atomic<bool> started{false};
  plug->SubscribeChannel(
      "go", Value("starter"),
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        if (!started.exchange(true)) go.set_value();
        return true;
      });
  auto clients = std::async(std::launch::async, [&] {
    return RunClients(R"PY(
async def main():
    socks = [await conn("/ws27/order").__aenter__() for _ in range(3)]
    for ws in socks:
        await cmd(ws, {"__topic": "/cmd", "cmd": "subscribe", "channels": "ord"})
    # The publishers start while "go" is handled: its reply may come after their first frames.
    await socks[0].send(json.dumps({"__topic": "go"}))
    for i, ws in enumerate(socks):
        last, n, bad, replies = {}, 0, 0, []
        while n < 8 * 250 or (i == 0 and not replies):
            m = await asyncio.wait_for(ws.recv(), 30)
            if m.startswith("{"):
                replies.append(m)
                continue
            t, k = m.split(":")
            if int(k) != last.get(t, -1) + 1:
                bad += 1
            last[t] = int(k)
            n += 1
        print(i, n, bad, replies)
        await ws.close()
)PY");
  });
  ASSERT_EQ(go.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&plug, t] {
      for (int i = 0; i < kEach; ++i) {
        const Value text(std::to_string(t) + ":" + std::to_string(i));
        EXPECT_FALSE(plug->SendKVs("ord", std::span<const Value>(&text, 1)));
      }
    });
  }
  for (auto& p : publishers)
    p.join();
  EXPECT_EQ(clients.get(),
            "0 2000 0 ['{\"code\":0,\"topic\":\"go\",\"n\":1}']\n1 2000 0 []\n2 2000 0 []\n");
  (void)plug->Close();
}

// Clients may publish on any topic, and a "#" subscriber reaches every one of them: the hub
// keeps nothing per topic it was published on, and every topic reaches its subscribers.
TEST_F(WsServV2023Test, TheHubKeepsBoundedTopicsUnderAWildcardSubscriber) {
  auto plug = MakeV2023("wsh", "/ws27/hub");
  ASSERT_TRUE(plug);
  std::atomic<int> delivered{0};
  plug->SubscribeChannel(
      "#", Value("all"),
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        delivered++;
        return true;
      });
  const auto channels = [&] {
    const std::string status = plug->HubStatus();
    return std::stoi(status.substr(status.find("channel:") + 8));
  };
  for (int i = 0; i < 25000; ++i) {
    const Value text("t" + std::to_string(i));
    EXPECT_FALSE(plug->SendKVs("k/" + std::to_string(i), std::span<const Value>(&text, 1)));
    ASSERT_EQ(channels(), 0) << i;
  }
  const Value again("again");
  EXPECT_FALSE(plug->SendKVs("k/0", std::span<const Value>(&again, 1)));
  EXPECT_EQ(delivered.load(), 25001);
  (void)plug->Close();
}

TEST_F(WsServV2023Test, StatusRepliesAndPathSettings) {
  auto capture = std::make_shared<myproj::prjhttpws::testing::CaptureLogger>();
  goutils::utils::SetLogger(capture);
  auto plug = MakeV2023("wss", "/ws27/status");
  ASSERT_TRUE(plug);
  EXPECT_TRUE(plug->DoStatusRequestRequest({}).AsError());
  auto status = [&](std::string_view query) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(query);
    return plug->DoStatusRequestRequest({Value(std::make_shared<SuperValue>(*doc))});
  };
  auto now = status(R"({"type":99})").As<SuperValue>();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Count(), 3);
  EXPECT_FALSE(now->StringByName("now", "").empty());
  EXPECT_EQ(now->AsInt64("raw-drop-n", -1), 0);
  EXPECT_EQ(now->AsInt64("raw-drop-bytes", -1), 0);
  EXPECT_EQ(status(R"({"type":5})").AsBytes().view(),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>");
  auto lst = status(R"({"type":1})").As<SuperValue>();
  ASSERT_TRUE(lst);
  EXPECT_TRUE(lst->IsArray());

  Configure(plug, R"({"other":1})");
  EXPECT_EQ(plug->ServiceURL(), "/ws27/status");
  EXPECT_FALSE(capture->Has("没有启动Ws服务"));
  Configure(plug, R"({"serviceurl":""})");
  EXPECT_EQ(plug->ServiceURL(), "");
  EXPECT_TRUE(capture->Has("5|wss|没有启动Ws服务, 没有配置serviceurl参数"));
  goutils::utils::SetLogger(nullptr);
  (void)plug->Close();
}

}  // namespace
}  // namespace plg::plgnet
