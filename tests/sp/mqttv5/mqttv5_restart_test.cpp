// The MQTT v5 connection against a broker of the test's own that comes and goes or stalls:
// every filter subscribed again in one request after a restart, pending requests retried at
// each look-over, unsubscriptions pending across a new session forgotten, and a stall ridden
// out, with every block published in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;
using testservers::Recorder;
using testutil::PrivateServer;

using namespace std::chrono_literals;

// Quick redials, so a broker that comes back is found soon, and a short wait for a
// publication while it is away.
MqttV5Options QuickOptions() {
  MqttV5Options o;
  o.pub_deadline = 300 * ostrel::kMillisecond;
  o.retry_min = 100 * ostrel::kMillisecond;
  o.retry_max = 1 * ostrel::kSecond;
  return o;
}

TEST(MqttV5Restart, EveryFilterIsSubscribedAgainInOneRequest) {
  testutil::TempFolder dir("mqttrestart");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  const std::string cid = Unique("restart");
  Recorder r;  // outlives the connection, which may deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), cid), QuickOptions());
  conn.Sub("s", "evt/notify", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  conn.Sub("s", "r/a", r.Fn());
  conn.Sub("s", "r/b/#", r.Fn());
  ASSERT_TRUE(r.Wait("evt/notify:6|r/a sub succ"));
  ASSERT_TRUE(r.Wait("evt/notify:6|r/b/# sub succ"));
  const std::string up = "evt/notify:2|mqtt://" + broker.Addr() + "|";
  EXPECT_EQ(r.Count(up), 1);

  broker.Stop();
  ASSERT_TRUE(r.WaitPrefix("evt/notify:3||"));
  // Taken while the broker is away, the block waits for it and fails at its deadline.
  EXPECT_EQ(conn.Pub("r/a", 0, {Value("while down")}), 1);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.PubFailed() == 1; }));
  EXPECT_THAT(conn.GetStatus({}), ::testing::EndsWith(",pub-down:1"));

  const std::size_t before = broker.Log().size();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(r.Wait(up, 2));
  ASSERT_TRUE(r.Wait("evt/notify:6|r/a sub succ", 2));
  ASSERT_TRUE(r.Wait("evt/notify:6|r/b/# sub succ", 2));
  // The first request of the new session names every filter (a machine too loaded to
  // meet the deadline may send it again at a look-over).
  const std::vector<std::string> requests = SubscribeRequests(broker.Log().substr(before), cid);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "r/a r/b/#");
  EXPECT_EQ(conn.ConnectN(), 2);

  // Delivery resumes, for a message of another client too.
  testutil::RunOutput({"mosquitto_pub", "-V", "mqttv5", "-h", "127.0.0.1", "-p",
                       std::to_string(broker.Port()), "-t", "r/b/c", "-m", "back"});
  EXPECT_TRUE(r.Wait("r/b/c:0|back|r/b/c"));
}

TEST(MqttV5Restart, LookOversRetryUntilTheBrokerAnswers) {
  testutil::TempFolder dir("mqttlook");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  const std::string cid = Unique("look");
  ostrel::ManualClock clock;
  MqttV5Options o = QuickOptions();
  o.clock = &clock;
  Recorder r;  // outlives the connection, which may deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), cid), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "x", r.Fn());
  conn.Sub("s", "y", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);

  // No broker yet: each look-over (every idle period) tries the pending filters again.
  auto look_overs_until = [&](int failures) {
    return testutil::Eventually([&] {
      clock.Advance(o.idle);
      return r.CountPrefix("evt/notify:7|mqtt subscribe: not connected") >= failures;
    });
  };
  ASSERT_TRUE(look_overs_until(2));
  // The status shows the latest event, and a failed redial may come after a look-over.
  EXPECT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.idle);
    return conn.GetStatus({}).find("]mqtt subscribe: not connected,ex:") != std::string::npos;
  })) << conn.GetStatus({});

  // "y" leaves before the broker ever had it; its pending unsubscription fails too.
  EXPECT_TRUE(conn.Unsub("s", "y"));
  ASSERT_TRUE(r.WaitPrefix("evt/notify:7|mqtt unsubscribe: not connected"));
  EXPECT_EQ(conn.TopicL(), 2);

  // The new session forgets "y" and subscribes "x" alone.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(r.Wait("evt/notify:6|x sub succ"));
  const std::vector<std::string> requests = SubscribeRequests(broker.Log(), cid);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "x");
  EXPECT_THAT(requests, ::testing::Each(::testing::Not(::testing::HasSubstr("y"))));
  EXPECT_EQ(conn.TopicL(), 1);
  EXPECT_EQ(r.CountPrefix("evt/notify:6|y "), 0);
}

// An unsubscription whose answer comes past its deadline (the broker stalled) is sent again at
// a look-over; the broker, which did the first, answers that it has no such subscription:
// the filter is gone, as asked, and the unsubscription is done.
TEST(MqttV5Restart, AnUnsubscriptionAnsweredLateIsDoneWhenSentAgain) {
  testutil::TempFolder dir("mqttunsub");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  ostrel::ManualClock clock;
  MqttV5Options o = QuickOptions();
  o.clock = &clock;
  Recorder r;  // outlives the connection, which may deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("unsub")), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "r/u", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|r/u sub succ"));

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  EXPECT_TRUE(conn.Unsub("s", "r/u"));
  const bool late = r.WaitPrefix("evt/notify:7|mqtt unsubscribe: no answer");
  ASSERT_TRUE(broker.Signal(SIGCONT));
  ASSERT_TRUE(late) << r.Dump();
  EXPECT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.idle);
    return r.Count("evt/notify:6|r/u unsub succ") > 0;
  })) << r.Dump();
  EXPECT_EQ(conn.TopicL(), 0);
}

// A broker that answers nobody for a while, as mosquitto does while it takes in a message of
// hundreds of MiB on a loaded machine: the link stays, and what was published meanwhile
// reaches the subscriber once the broker goes on. The stall is longer than twice the 5 s
// keep-alive the link once had, with which the client gave a PINGREQ up after 5 s and lost
// the link, and with it what the broker took before the next subscription; and longer than
// the time-out on unacknowledged data that finds a dead path: the stalled broker's system
// still acknowledges, so that time-out never runs.
TEST(MqttV5Restart, ALinkRidesOutABrokerThatStalls) {
  constexpr auto kStall = 30s;
  testutil::TempFolder dir("mqttstall");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  Recorder r;  // outlives the connection, which may deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("stall")), QuickOptions());
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "r/a", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|r/a sub succ"));

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  // Its connection waits in the broker's listen queue.
  testutil::Process pub({"mosquitto_pub", "-V", "mqttv5", "-h", "127.0.0.1", "-p",
                         std::to_string(broker.Port()), "-t", "r/a", "-m", "during"},
                        dir.Path("pub.log"));
  const bool lost =
      testutil::Eventually([&] { return r.CountPrefix("evt/notify:3|") > 0; }, kStall);
  ASSERT_TRUE(broker.Signal(SIGCONT));
  EXPECT_FALSE(lost) << r.Dump();
  EXPECT_TRUE(r.Wait("r/a:0|during|r/a")) << r.Dump();
  EXPECT_TRUE(pub.Wait(20));
  EXPECT_EQ(r.CountPrefix("evt/notify:3|"), 0) << r.Dump();
  EXPECT_EQ(conn.ConnectN(), 1);
}

// Blocks made while the broker stalls for many publication deadlines, more than the client
// library holds (100) and the broker's window (20): each waits, for the window or for its
// answer, and all arrive, in order, once the broker goes on; none is counted lost. Blocks
// given up at their deadline stayed in the library, which then refused every new one.
TEST(MqttV5Restart, BlocksMadeInAStallAllArriveLate) {
  constexpr int kBlocks = 300;
  constexpr auto kStall = 5s;  // many deadlines of 300 ms
  testutil::TempFolder dir("mqttstallpub");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("stallpub")), QuickOptions());
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "evt/notifyext", r.Fn());
  conn.Sub("s", "r/a", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|r/a sub succ"));

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  for (int i = 0; i < kBlocks; ++i)
    EXPECT_EQ(conn.Pub("r/a", 0, {Value(std::to_string(i))}), 1) << i;
  const bool failed = testutil::Eventually([&] { return conn.PubFailed() > 0; }, kStall);
  ASSERT_TRUE(broker.Signal(SIGCONT));
  EXPECT_FALSE(failed) << conn.GetStatus({});

  EXPECT_TRUE(testutil::Eventually([&] { return r.CountPrefix("r/a:0|") == kBlocks; }, 60s))
      << r.CountPrefix("r/a:0|") << " arrived, " << conn.GetStatus({});
  std::vector<std::string> arrived;
  for (const std::string& line : r.Lines())
    if (line.starts_with("r/a:0|")) arrived.push_back(line);
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i)
    EXPECT_EQ(arrived[i], "r/a:0|" + std::to_string(i) + "|r/a");
  EXPECT_TRUE(testutil::Eventually([&] { return r.CountPrefix("evt/notifyext:9|") == kBlocks; }));
  EXPECT_EQ(conn.PubFailed(), 0u);
  EXPECT_THAT(conn.GetStatus({}), ::testing::Not(::testing::HasSubstr(",pub-")));
  EXPECT_EQ(conn.ConnectN(), 1);
}

}  // namespace
}  // namespace sp::mqttv5
