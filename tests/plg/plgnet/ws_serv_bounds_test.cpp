// The bounds the three WebSocket server plug-in types share, against python3-websockets
// clients: topics per client, over all its commands, and topic length (a refusal in the
// reply, counted, said once per session, the topics given back when the client leaves), the message
// size (1009 past it, counted), and what is written for a client's message: compact when indenting
// would multiply it, nothing (said once) when even that would, and nothing at all for nobody.
#include <gtest/gtest.h>

#include <functional>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "MyProj/PrjHttpWs/ws_topic_limits.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "plg/plgnet/ws_serv_v2023.h"
#include "plg/plgnet/ws_service_plg.h"
#include "testutil/threads.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

class WsServBoundsTest : public testing::WsServTest {};

// What the test reads of one plug-in type.
struct Counters {
  std::function<std::int64_t()> topic_refused, cuts;
  // The hub's count of topics, as text.
  std::function<std::string()> topics;
};

Counters CountersOf(const ostrel::ObjectRef& plug) {
  if (auto v = std::dynamic_pointer_cast<PlgHttpWsServV2023>(plug)) {
    return {[v] { return v->TopicRefusedN(); }, [v] { return v->CutN(); },
            [v] { return v->HubStatus(); }};
  }
  if (auto s = std::dynamic_pointer_cast<PlgHttpWsService>(plug)) {
    return {[s] { return s->TopicRefusedN(); }, [s] { return s->CutN(); },
            [s] {
              auto [all, held] = s->TopicCounts();
              return std::to_string(all) + "/" + std::to_string(held);
            }};
  }
  auto svc = std::dynamic_pointer_cast<PlgHttpWsServ>(plug)->Service();
  return {[svc] { return svc->TopicRefusedN(); }, [svc] { return svc->CutN(); },
          [svc] {
            auto [all, held] = svc->TopicCounts();
            return std::to_string(all) + "/" + std::to_string(held);
          }};
}

std::size_t LinesWith(myproj::prjhttpws::testing::CaptureLogger& log, std::string_view part) {
  std::size_t n = 0;
  for (const std::string& line : log.Lines())
    n += line.find(part) != std::string::npos;
  return n;
}

// `replied`: the type answers every publication (so the script reads that answer).
std::string BoundsScript(const std::string& path, bool replied) {
  return ostrel::Sprintf(R"PY(
P = "%s"
REPLIED = %s
def compact(d):
    return json.dumps(d, separators=(",", ":"))
async def publish(ws, text):
    await ws.send(text)
    if REPLIED:
        return json.loads(await ws.recv())["n"]
    return "-"
async def main():
    async with conn(P) as a, conn(P) as b:
        many = ",".join("t%%d" %% i for i in range(1025))
        for channels in (many, "x" * 257):
            r = await cmd(a, {"__topic": "/cmd", "cmd": "subscribe", "channels": channels})
            print(r["code"], r["n"], r["msg"])
        r = await cmd(a, {"__topic": "/cmd", "cmd": "subscribe", "channels": "one-more"})
        print(r["code"], r["n"], r["msg"])
        await cmd(a, {"__topic": "/cmd", "cmd": "unsubscribe", "channels": "t0"})
        r = await cmd(a, {"__topic": "/cmd", "cmd": "subscribe", "channels": "deep"})
        print(r["code"], "msg" in r)
        n = await publish(b, compact({"__topic": "deep", "small": 1}))
        print("small indented", "\r\n" in await a.recv(), n)
        deep = {"__topic": "deep", "d": [0] * 10000}
        for _ in range(99):
            deep["d"] = [deep["d"]]
        text = compact(deep)
        await publish(b, text)
        m = await a.recv()
        print("deep", "\r\n" not in m, len(m) <= 4 * len(text) + 4096, json.loads(m) == deep)
        deep["__topic"] = "__ECHO"
        await b.send(compact(deep))
        e = await b.recv()
        print("echo", "\r\n" not in e, json.loads(e) == deep)
        floats = compact({"__topic": "nobody", "f": [1e-300] * 3000})
        await publish(b, floats)
        print("too long", await publish(b, floats.replace('"nobody"', '"deep"')))
        await publish(b, compact({"__topic": "deep", "after": 1}))
        print("after", json.loads(await a.recv()).get("after"))
    async with conn(P) as c:
        big = compact({"__topic": "__ECHO", "p": ""})
        big = big.replace('""', '"' + "x" * ((1 << 20) - len(big)) + '"')
        await c.send(big)
        print("max echoed", len(await c.recv()) >= len(big) == 1 << 20)
        try:
            await c.send(big + " ")
        except websockets.ConnectionClosed:
            pass  # the server may close at the frame's head, before the rest is sent
        print("over", await closed(c), c.close_code)
)PY",
                         path, replied ? "True" : "False");
}

TEST_F(WsServBoundsTest, EveryTypeBoundsTopicsMessagesAndTheTextsItWrites) {
  int n = 0;
  for (const testing::WsServType& c : testing::kWsServTypes) {
    SCOPED_TRACE(std::string(c.type));
    myproj::prjhttpws::testing::ScopedCapture capture;
    const std::string path = "/ws27/bounds" + std::to_string(++n);
    auto plug = Make(c.type, "bounds" + std::to_string(n),
                     ostrel::Sprintf(R"({"%s":"%s"})", c.path_key, path));
    const Counters counters = CountersOf(plug);
    const std::string topics_at_rest = counters.topics();
    const bool v2023 = c.type == "net.ws.serv.v2023";
    // v2023's "n" counts the entries of the list, the others' the topics newly taken; a client
    // holding its 1024 topics is refused one more in a later command. v2023 answers each
    // publication with the subscribers that got its text: none when the text was too long.
    const std::string replies = v2023 ? "-1 1025 at most 1024 topics per connection\n"
                                        "-1 1 topic longer than 256 bytes\n"
                                        "-1 1 at most 1024 topics per connection\n"
                                      : "-1 1024 at most 1024 topics per connection\n"
                                        "-1 0 topic longer than 256 bytes\n"
                                        "-1 0 at most 1024 topics per connection\n";
    EXPECT_EQ(RunClients(BoundsScript(path, v2023)),
              replies + ostrel::Sprintf("0 False\n"
                                        "small indented True %s\n"
                                        "deep True True True\n"
                                        "echo True True\n"
                                        "too long %s\n"
                                        "after 1\n"
                                        "max echoed True\n"
                                        "over True 1009\n",
                                        v2023 ? "1" : "-", v2023 ? "0" : "-"));
    EXPECT_EQ(counters.topic_refused(), 3);
    EXPECT_EQ(LinesWith(*capture.log, "订阅被拒绝"), 1u);
    EXPECT_EQ(LinesWith(*capture.log, "写成JSON超过"), 1u);
    EXPECT_TRUE(::testutil::Eventually([&] { return counters.cuts() == 1; }));
    EXPECT_TRUE(capture.log->Has("已断开:websocket: message too big"));
    EXPECT_TRUE(::testutil::Eventually([&] { return counters.topics() == topics_at_rest; }))
        << counters.topics() << " " << topics_at_rest;
    Remove(plug);
  }
}

}  // namespace
}  // namespace plg::plgnet
