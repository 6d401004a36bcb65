// Slow consumers on the three WebSocket server plug-in types: eight subscribers that stop
// reading lose their frames (counted, one warning each) and are cut once a write stalls,
// while a client of another topic receives every frame published meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "plg/plgnet/ws_serv_v2023.h"
#include "plg/plgnet/ws_service_plg.h"
#include "testutil/threads.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

class WsServSlowTest : public testing::WsServTest {};

// One plug-in type as the test drives it.
struct Served {
  std::function<void(std::string_view topic, const std::string& text)> publish;
  std::function<std::int64_t()> drops, cuts;
};

// The limits of the test: little room per client, a short write deadline by default.
goutils::gohttp::WsOptions SlowOptions(
    std::chrono::seconds write_timeout = std::chrono::seconds(2)) {
  goutils::gohttp::WsOptions o = goutils::gohttp::WsServerOptions();
  o.send_queue_bytes = 64 << 10;
  o.write_timeout = write_timeout;
  return o;
}

// Publishes {"__msg": text} through the plug-in's own SendKVs.
void PublishPairs(const ostrel::ObjectRef& obj, std::string_view topic, const std::string& text) {
  const Value pair[] = {Value("__msg"), Value(text)};
  auto* kvs = dynamic_cast<plgbase::ISendKVs*>(obj.get());
  ASSERT_TRUE(kvs);
  EXPECT_FALSE(kvs->SendKVs(topic, pair));
}

// Drives the plug-in: the limits `options`, the "ready" topic fulfilling `ready`, and for the
// topic service its clients kept in `conns`.
Served Serve(const ostrel::ObjectRef& plug, std::promise<void>& ready, std::mutex& mu,
             std::vector<std::weak_ptr<myproj::prjhttpws::WsSvrConn>>& conns,
             const goutils::gohttp::WsOptions& options = SlowOptions()) {
  auto on_ready = [&ready](const Value&, std::string_view, const Value&, const Value&, const Value&,
                           bool&) {
    ready.set_value();
    return true;
  };
  if (auto v = std::dynamic_pointer_cast<PlgHttpWsServV2023>(plug)) {
    v->SetConnOptions(options);
    v->SubscribeChannel("ready", Value("test"), on_ready);
    return {[plug](std::string_view t, const std::string& s) { PublishPairs(plug, t, s); },
            [v] { return v->DropN(); }, [v] { return v->CutN(); }};
  }
  if (auto s = std::dynamic_pointer_cast<PlgHttpWsService>(plug)) {
    s->SetConnOptions(options);
    s->SubscribeChannel("ready", Value("test"), on_ready);
    return {[plug](std::string_view t, const std::string& s) { PublishPairs(plug, t, s); },
            [s] { return s->DropN(); }, [s] { return s->CutN(); }};
  }
  auto svc = std::dynamic_pointer_cast<PlgHttpWsServ>(plug)->Service();
  svc->SetConnOptions(options);
  svc->OnTransTopic = [&ready](myproj::prjhttpws::WsHttpService&, myproj::prjhttpws::WsSvrConn&,
                               std::string_view topic, SuperValue&) {
    if (topic == "ready") ready.set_value();
    return Value();
  };
  svc->OnWsConnected = [&mu, &conns](myproj::prjhttpws::WsHttpService&,
                                     myproj::prjhttpws::WsSvrConn& conn) {
    std::lock_guard lock(mu);
    conns.push_back(conn.weak_from_this());
    return true;
  };
  return {[svc](std::string_view t, const std::string& s) { svc->DispatchMessage(t, Value(s)); },
          [svc] { return svc->DropN(); }, [svc] { return svc->CutN(); }};
}

TEST_F(WsServSlowTest, SlowSubscribersAreDroppedAndCutWhileOthersKeepReceiving) {
  int n = 0;
  for (const testing::WsServType& c : testing::kWsServTypes) {
    SCOPED_TRACE(std::string(c.type));
    myproj::prjhttpws::testing::ScopedCapture capture;
    const std::string path = "/ws27/slow" + std::to_string(++n);
    auto plug = Make(c.type, "slow" + std::to_string(n),
                     ostrel::Sprintf(R"({"%s":"%s"})", c.path_key, path));
    std::promise<void> ready;
    // The topic service's clients (the plug-ins' own workers are drained by their Close).
    std::mutex mu;
    std::vector<std::weak_ptr<myproj::prjhttpws::WsSvrConn>> conns;
    const Served served = Serve(plug, ready, mu, conns);
    auto clients = std::async(std::launch::async, [&] {
      return RunClients(ostrel::Sprintf(R"PY(
async def main():
    slow = [ws_raw.connect("127.0.0.1", port, "%s", own) for _ in range(8)]
    for c in slow:
        ws_raw.command(c, {"__topic": "/cmd", "cmd": "subscribe", "channels": "slow"})
    async with conn("%s") as fast:
        await cmd(fast, {"__topic": "/cmd", "cmd": "subscribe", "channels": "fast"})
        await fast.send(json.dumps({"__topic": "ready"}))
        seen = []
        while len(seen) < 100:
            m = json.loads(await asyncio.wait_for(fast.recv(), 60))
            if "__msg" in m:
                seen.append(m["__msg"])
        print(seen == [str(i) for i in range(100)])
        print("slow cut", await ws_raw.wait_closed(slow))
)PY",
                                        path, path));
    });
    ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The slow ones get blocks until the kernel holds all it takes for them and they are cut.
    const std::string block(8 << 10, 'x');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 100 || (served.cuts() < 8 && std::chrono::steady_clock::now() < until);
         ++i) {
      for (int j = 0; j < 4; ++j)
        served.publish("slow", block);
      if (i < 100) served.publish("fast", std::to_string(i));
      if (i >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces blocks
    }
    EXPECT_EQ(clients.get(), "True\nslow cut True\n");
    EXPECT_GT(served.drops(), 0);
    EXPECT_EQ(served.cuts(), 8);
    // Each slow client's bursts of drops are told as they begin and with their count as they
    // end (room again, or the cut); the counts add up to no more than the service counted (a
    // frame dropped once the cut was told is counted only). A cut's count is told as its link's
    // end is handled, which may come after the cut is counted.
    const auto all_told = [&] {
      const auto open = myproj::prjhttpws::testing::ReadDropBursts(capture.log->Lines()).open;
      return open.size() == 8u &&
             std::all_of(open.begin(), open.end(), [](const auto& e) { return e.second == 0; });
    };
    (void)testutil::Eventually(all_told);
    const auto [begun, open, counted] =
        myproj::prjhttpws::testing::ReadDropBursts(capture.log->Lines());
    EXPECT_EQ(open.size(), 8u);
    for (const auto& [peer, left] : open)
      EXPECT_EQ(left, 0) << peer;
    EXPECT_GT(counted, 0);
    EXPECT_LE(counted, served.drops());
    EXPECT_TRUE(capture.log->Has("已断开:websocket: write timeout"));
    Remove(plug);
    std::lock_guard lock(mu);
    EXPECT_TRUE(myproj::prjhttpws::testing::DeliveriesDrained(conns));
  }
}

// A subscriber that stops reading, reads its backlog, then stops again: each of its two bursts
// of drops is told as it begins and with its count as it ends (room again, then its link's end).
TEST_F(WsServSlowTest, EachBurstOfDropsIsToldAsItBeginsAndEnds) {
  int n = 0;
  for (const testing::WsServType& c : testing::kWsServTypes) {
    SCOPED_TRACE(std::string(c.type));
    myproj::prjhttpws::testing::ScopedCapture capture;
    const std::string path = "/ws27/bursts" + std::to_string(++n);
    auto plug = Make(c.type, "bursts" + std::to_string(n),
                     ostrel::Sprintf(R"({"%s":"%s"})", c.path_key, path));
    std::promise<void> ready;
    std::mutex mu;
    std::vector<std::weak_ptr<myproj::prjhttpws::WsSvrConn>> conns;
    // A subscriber that stops meets its full queue, not the write deadline: on a loaded
    // machine the queue's last 64 KiB could come more than 2 s after its socket filled.
    const Served served = Serve(plug, ready, mu, conns, SlowOptions(std::chrono::seconds(60)));
    // The client reads the subscriber's socket between "drain" and "stop" on its other one.
    auto client = std::async(std::launch::async, [&] {
      return RunClients(ostrel::Sprintf(R"PY(
async def main():
    slow = ws_raw.connect("127.0.0.1", port, "%s", own)
    ws_raw.command(slow, {"__topic": "/cmd", "cmd": "subscribe", "channels": "slow"})
    slow.setblocking(False)
    async with conn("%s") as ctl:
        await cmd(ctl, {"__topic": "/cmd", "cmd": "subscribe", "channels": "ctl"})
        await ctl.send(json.dumps({"__topic": "ready"}))
        reading = False
        while True:
            try:
                m = json.loads(await asyncio.wait_for(ctl.recv(), 0.001 if reading else 60))
            except asyncio.TimeoutError:
                m = {}
            said = m.get("__msg")
            if said == "done":
                break
            if said in ("drain", "stop"):
                reading = said == "drain"
            while reading:
                try:
                    if not slow.recv(1 << 16):
                        break
                except BlockingIOError:
                    break
    slow.close()
    print("done")
)PY",
                                        path, path));
    });
    // The client ends with the row, however the row ends.
    bool told_done = false;
    const std::shared_ptr<void> done(nullptr, [&](void*) {
      if (!told_done) served.publish("ctl", "done");
    });
    ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto bursts = [&] { return myproj::prjhttpws::testing::ReadDropBursts(capture.log->Lines()); };
    auto lines = [&] {
      std::string all;
      for (const std::string& line : capture.log->Lines())
        all += line + "\n";
      return all;
    };
    // A peer's bursts told as begun at least `begun` times, and each of them as ended once
    // `ended` (another test's late lines aside). A reading client may still meet a full queue
    // for a moment: a short burst of its own, told as well.
    auto told = [&](int begun, bool ended) {
      const auto b = bursts();
      for (const auto& [peer, n] : b.begun) {
        if (n >= begun && b.open.at(peer) == (ended ? 0 : 1)) return true;
      }
      return false;
    };
    // Publishes blocks of `size` on "slow" until the lines tell `begun` bursts, the last `ended`:
    // large ones fill the queue, small ones let a reading client drain it.
    auto publish_until = [&](std::size_t size, int begun, bool ended) {
      const std::string block(size, 'x');
      return ::testing::AssertionResult(testutil::Eventually(
          [&] {
            served.publish("slow", block);
            return told(begun, ended);
          },
          std::chrono::seconds(60)));
    };
    ASSERT_TRUE(publish_until(8 << 10, 1, false)) << "the first burst begins";
    served.publish("ctl", "drain");
    ASSERT_TRUE(publish_until(64, 1, true)) << "the first burst ends as the client reads";
    served.publish("ctl", "stop");
    ASSERT_TRUE(publish_until(8 << 10, 2, false)) << "the second burst begins";
    served.publish("ctl", "done");
    told_done = true;
    EXPECT_EQ(client.get(), "done\n");
    EXPECT_TRUE(testutil::Eventually([&] { return told(2, true); })) << "the second burst ends\n"
                                                                     << lines();
    EXPECT_LE(bursts().counted, served.drops());
    Remove(plug);
  }
}

}  // namespace
}  // namespace plg::plgnet
