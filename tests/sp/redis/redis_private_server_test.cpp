// The Redis connection against a redis-server of the test's own, whose pattern count no other
// test touches and which the tests stop and restart: one pattern per topic however many
// sessions, patterns kept across a restart, failed connections dropped from the pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ostrel/clock.h"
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
using ::testing::HasSubstr;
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
  RedisSpClient conn(Key());
  Recorder a, b;
  conn.Sub("a", "evt/notify", a.Fn());
  conn.Sub("a", "t1", a.Fn());  // before the start: subscribed once started
  ASSERT_EQ(conn.CheckStart(), nullptr);
  conn.Sub("b", "t1", b.Fn());
  ASSERT_TRUE(NumPatIs(1));
  EXPECT_EQ(conn.Pub("t1", 0, {Value("one")}), 1);
  EXPECT_TRUE(a.Wait("t1:0|one|t1"));
  EXPECT_TRUE(b.Wait("t1:0|one|t1"));

  // A glob brings the server's messages, but the router's levels do not match them.
  Recorder g;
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
  EXPECT_EQ(conn.Pub("t1", 0, {Value("gone")}), 0);
}

TEST_F(RedisPrivate, PatternsSurviveAServerRestart) {
  ostrel::ManualClock clock;
  RedisSpOptions o;
  o.clock = &clock;
  RedisSpClient conn(Key(), o);
  Recorder r;
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "back", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(NumPatIs(1));
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.ping_every);
    return conn.GetStatus({}).find("]Ping ok,") != std::string::npos;
  }));

  server_.Stop();
  EXPECT_EQ(conn.Pub("back", 0, {Value("down")}), -1);
  EXPECT_THAT(r.Lines().back(), HasSubstr("evt/notify:7|pub:back, err:redis dial " +
                                          server_.Addr() + ": Connection refused"));
  ASSERT_TRUE(testutil::Eventually([&] {
    clock.Advance(o.ping_every);
    return conn.GetStatus({}).find("]Ping err:redis dial") != std::string::npos;
  }));

  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(NumPatIs(1));
  EXPECT_EQ(conn.Pub("back", 0, {Value("again")}), 1);
  EXPECT_TRUE(r.Wait("back:0|again|back"));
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
