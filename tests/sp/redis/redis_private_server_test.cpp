// The Redis connection against a redis-server of the test's own, whose pattern count no other
// test touches and which the tests stop and restart: one pattern per topic however many
// sessions, patterns kept across a restart, the blocks an outage costs counted and logged
// once, failed connections dropped from the pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ostrel/clock.h"
#include "ostrel/format.h"
#include "sp/mqttv5/log_capture.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/redis_sp_client.h"
#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace sp::redis {
namespace {

using ostrel::Value;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testservers::LogCapture;
using testservers::Recorder;
using testutil::PrivateServer;

class RedisPrivate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // What redis-cli prints for the command, without the line end.
  std::string Cli(std::vector<std::string> args) {
    std::vector<std::string> argv{"redis-cli", "-p", std::to_string(server_.Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = testutil::RunOutput(argv);
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }
  bool NumPatIs(int n) {
    return testutil::Eventually([&] { return Cli({"PUBSUB", "NUMPAT"}) == std::to_string(n); });
  }
  std::string Key() const { return "connstr=" + server_.Addr() + "&clientid=private"; }

  testutil::TempFolder dir_{"redispriv"};
  PrivateServer server_{PrivateServer::Kind::kRedis, dir_.Dir().string()};
};

TEST_F(RedisPrivate, OnePatternPerTopicWhileItHasSessions) {
  Recorder a, b, g;  // outlive the connection, which may deliver while it goes
  RedisSpClient conn(Key());
  conn.Sub("a", "evt/notify", a.Fn());
  conn.Sub("a", "t1", a.Fn());  // before the start: subscribed once started
  ASSERT_EQ(conn.CheckStart(), nullptr);
  conn.Sub("b", "t1", b.Fn());
  ASSERT_TRUE(NumPatIs(1));
  EXPECT_EQ(conn.Pub("t1", 0, {Value("one")}), 1);
  EXPECT_TRUE(a.Wait("t1:0|one|t1"));
  EXPECT_TRUE(b.Wait("t1:0|one|t1"));

  // A glob brings the server's messages, but the router's levels do not match them.
  conn.Sub("g", "g.*", g.Fn());
  ASSERT_TRUE(NumPatIs(2));
  EXPECT_EQ(conn.Pub("g.b", 0, {Value("glob")}), 1);
  EXPECT_EQ(conn.Pub("t1", 0, {Value("two")}), 1);
  EXPECT_TRUE(a.Wait("t1:0|two|t1"));
  EXPECT_EQ(g.Lines().size(), 0u);
  EXPECT_TRUE(conn.Unsub("g", "g.*"));

  EXPECT_TRUE(conn.Unsub("a", "t1"));
  EXPECT_TRUE(conn.Unsub("a", "t1"));  // no longer there: nothing changes
  ASSERT_TRUE(NumPatIs(1));
  EXPECT_TRUE(conn.Unsub("b", "t1"));
  ASSERT_TRUE(NumPatIs(0));
}

TEST_F(RedisPrivate, PatternsSurviveAServerRestart) {
  ostrel::ManualClock clock;
  RedisSpOptions o;
  o.clock = &clock;
  Recorder r;  // outlives the connection, which may deliver while it goes
  RedisSpClient conn(Key(), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "back", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(NumPatIs(1));
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.ping_every);
    return conn.GetStatus({}).find("]Ping ok,") != std::string::npos;
  }));

  server_.Stop();
  // Queued, the send fails on the dial; or, when the publisher saw the close first, refused.
  if (conn.Pub("back", 0, {Value("down")}) == 1) {
    EXPECT_TRUE(
        r.Wait("evt/notify:7|pub:back, err:redis dial " + server_.Addr() + ": Connection refused"))
        << r.Dump();
  } else {
    EXPECT_TRUE(r.Wait("evt/notify:7|pub:back, err:redis: not connected")) << r.Dump();
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.ping_every);
    return conn.GetStatus({}).find("]Ping err:redis dial") != std::string::npos;
  }));

  // Known down, the connection refuses blocks until a ping finds the server back.
  const std::string refused = "evt/notify:7|pub:back, err:redis: not connected";
  int refusals = r.Count(refused);
  EXPECT_EQ(conn.Pub("back", 0, {Value("refused")}), -1);
  EXPECT_TRUE(r.Wait(refused, refusals + 1)) << r.Dump();
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(NumPatIs(1));
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.ping_while_down);
    return conn.Pub("back", 0, {Value("again")}) == 1;
  }));
  EXPECT_TRUE(r.Wait("back:0|again|back"));
}

// Every block an outage costs is counted, whether its batch found the server gone or it was
// refused while the server was known down; the first is logged at once and the count once the
// server answers again.
TEST_F(RedisPrivate, AnOutagesLossesAreCountedAndLoggedOnce) {
  LogCapture log;
  ostrel::ManualClock clock;
  RedisSpOptions o;
  o.clock = &clock;
  Recorder r;  // outlives the connection, which may deliver while it goes
  RedisSpClient conn(Key(), o);
  conn.Sub("s", "evt/notify", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.first_ping);
    return conn.GetStatus({}).find("]Ping ok,") != std::string::npos;
  }));

  server_.Stop();
  // Queued until a batch finds the server gone, refused from then on.
  std::uint64_t made = 0, refused = 0;
  while (refused < 3) {
    ++made;
    refused += conn.Pub("t", 0, {Value("lost")}) == -1 ? 1 : 0;
    ASSERT_TRUE(testutil::Eventually([&] { return conn.PubFailed() == made; }))
        << conn.PubFailed() << " of " << made;
  }
  EXPECT_TRUE(r.WaitPrefix("evt/notify:7|pub:t, err:", static_cast<int>(made))) << r.Dump();
  EXPECT_EQ(r.CountPrefix("evt/notify:7|pub:t, err:"), static_cast<int>(made)) << r.Dump();
  EXPECT_THAT(conn.GetStatus({}), EndsWith(ostrel::Sprintf(",pub-refused:0,pub-down:%d", made)));
  const std::string line = "5|redis|[" + server_.Addr() + "]发布失败:";
  EXPECT_EQ(log.Count(line), 1) << log.Dump();

  ASSERT_TRUE(server_.Start());
  const std::string all = ostrel::Sprintf("%d lost in all until the server answered again", made);
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.ping_while_down);
    return log.Count(line + all) == 1;
  })) << log.Dump();
  EXPECT_EQ(log.Count(line), 2) << log.Dump();
  EXPECT_EQ(conn.Pub("t", 0, {Value("back")}), 1);
}

TEST_F(RedisPrivate, PublishingNeverWaitsForAPausedServer) {
  RedisSpOptions o;
  o.pub_queue = 4;
  Recorder r;  // outlives the connection, which may deliver while it goes
  RedisSpClient conn(Key(), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "evt/notifyext", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_EQ(conn.Pub("p", 0, {Value("first")}), 1);
  ASSERT_TRUE(r.Wait("evt/notifyext:9|5|first|p"));

  // The server answers nothing for a while: the publisher waits on its batch, the queue
  // fills behind it and refuses, and no caller waits for the server.
  Cli({"CLIENT", "PAUSE", "3000", "ALL"});
  int queued = 0;
  while (conn.PubDropped() == 0) {
    if (conn.Pub("p", 0, {Value("x")}) == 1) ++queued;
    ASSERT_LE(queued, 64 + 4) << "nothing was refused";
  }
  EXPECT_THAT(conn.GetStatus({}), EndsWith(ostrel::Sprintf(",pub-full:%d", conn.PubDropped())));
  // Every queued block is answered in the end, sent or failed, each with its event.
  EXPECT_TRUE(testutil::Eventually([&] {
    return r.CountPrefix("evt/notifyext:9|1|x|p") + r.CountPrefix("evt/notify:7|pub:p, err:") ==
           queued;
  })) << r.Dump();
}

TEST_F(RedisPrivate, BothHalvesAreBackSoonAfterAnOutageAndSaySo) {
  LogCapture log;
  Recorder r;
  // The defaults: what a running process uses.
  RedisSpClient sub(Key() + "&connrand=sub");
  RedisSpClient pub(Key() + "&connrand=pub");
  sub.Sub("s", "o", r.Fn());
  ASSERT_EQ(sub.CheckStart(), nullptr);
  ASSERT_EQ(pub.CheckStart(), nullptr);
  ASSERT_TRUE(NumPatIs(1));
  // Each has pinged once (the next ping is a minute away).
  for (RedisSpClient* c : {&sub, &pub})
    ASSERT_TRUE(testutil::Eventually(
        [&] { return c->GetStatus({}).find("]Ping ok,") != std::string::npos; }));
  const std::string addr = "[" + server_.Addr() + "]";

  server_.Stop();
  // The subscription streams end (the publisher's object has one too, without patterns);
  // the publisher finds out with its next block.
  EXPECT_EQ(pub.Pub("o", 0, {Value("lost")}), 1);
  ASSERT_TRUE(log.Wait("4|redis|" + addr + "(sub)断开连接:", 2)) << log.Dump();
  ASSERT_TRUE(log.Wait("4|redis|" + addr + "(pub)断开连接:")) << log.Dump();
  // A real outage: long enough for a back-off that doubles to outgrow a second.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(server_.Start());

  bool arrived = false;
  testutil::Eventually(
      [&] {
        // Refused (-1) until the publisher's ping finds the server back.
        (void)pub.Pub("o", 0, {Value("back")});
        arrived = r.Count("o:0|back|o") > 0;
        return arrived;
      },
      std::chrono::seconds(4));
  EXPECT_TRUE(arrived) << r.Dump();
  EXPECT_TRUE(log.Wait("4|redis|" + addr + "(sub)连接成功", 2)) << log.Dump();
  EXPECT_TRUE(log.Wait("4|redis|" + addr + "(pub)连接成功")) << log.Dump();
  // Once per half for the whole outage, however many dials failed.
  EXPECT_EQ(log.Count("4|redis|" + addr + "(sub)断开连接:"), 2) << log.Dump();
  EXPECT_EQ(log.Count("4|redis|" + addr + "(pub)断开连接:"), 1) << log.Dump();
}

TEST_F(RedisPrivate, ConnectionsThatFailedAreDroppedFromThePool) {
  RedisOptions o;
  o.addr = server_.Addr();
  o.timeout = 300 * ostrel::kMillisecond;
  RedisPool pool(o);
  ASSERT_EQ(pool.Ping(), nullptr);
  EXPECT_EQ(pool.Stats().dials, 1);

  // A paused server answers nothing within the time-out.
  Cli({"CLIENT", "PAUSE", "2000", "ALL"});
  const ostrel::Error err = pool.Ping();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "redis: i/o timeout");
  EXPECT_EQ(pool.Stats().open, 0);

  ASSERT_TRUE(testutil::Eventually([&] { return pool.Ping() == nullptr; }));
  EXPECT_GE(pool.Stats().dials, 2);
  const std::string_view get[] = {"ECHO", std::string_view("a\0b", 3)};
  auto [reply, gerr] = pool.Do(get);
  ASSERT_EQ(gerr, nullptr);
  EXPECT_EQ(reply.kind, RedisReply::Kind::kString);
  EXPECT_EQ(reply.str, std::string("a\0b", 3));
  const std::string_view bad[] = {"NOSUCHCOMMAND"};
  EXPECT_THAT(ostrel::ErrText(pool.Do(bad).err), HasSubstr("unknown command"));
  EXPECT_EQ(pool.Stats().open, 1);  // an error answer leaves the connection usable

  pool.Close();
  EXPECT_EQ(ostrel::ErrText(pool.Ping()), "redis: client is closed");
}

}  // namespace
}  // namespace sp::redis
