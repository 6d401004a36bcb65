// Writes of the Redis connections (a pooled command, the subscription stream's SUBSCRIBE)
// into a connection whose sending side is gone, in a process that leaves SIGPIPE at its
// default action: the command fails, the stream dials again, the next command works.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sp/redis/fake_redis_peer.h"
#include "sp/redis/redis_client.h"
#include "testutil/sigpipe_child.h"
#include "testutil/threads.h"

namespace sp::redis {
namespace {

using testing::FakeRedisPeer;
using testing::RespBulk;
using testutil::BreakSendingSidesTo;
using testutil::Eventually;

TEST(RedisBrokenPipeChild, OnlyTheBrokenConnectionEnds) {
  PEX_SIGPIPE_CHILD_ONLY();
  // A pooled connection: the command on it fails, the next one dials again.
  FakeRedisPeer pong("+PONG\r\n", 0);
  RedisOptions o;
  o.addr = pong.Addr();
  RedisPool pool(o);
  ASSERT_EQ(pool.Ping(), nullptr);
  ASSERT_EQ(BreakSendingSidesTo(pong.Port()), 1);
  EXPECT_EQ(ostrel::ErrText(pool.Ping()), "redis: Broken pipe");
  EXPECT_EQ(pool.Ping(), nullptr);
  EXPECT_EQ(pool.Stats().dials, 2);

  // The subscription stream: a new pattern goes out on a broken connection, which is
  // dropped; the next one subscribes every pattern.
  FakeRedisPeer sub("*3\r\n" + RespBulk("psubscribe") + RespBulk("p1") + ":1\r\n", 0);
  o.addr = sub.Addr();
  RedisPatternStream stream(o);
  stream.PSubscribe("p1");
  std::mutex mu;
  std::vector<std::string> states;
  std::thread reader([&] {
    stream.Run([](std::string_view, std::string_view, const ostrel::Bytes&) {},
               [&](bool up, const std::string& why) {
                 std::lock_guard lock(mu);
                 states.push_back(up ? "up" : why);
               });
  });
  ASSERT_EQ(stream.WaitSubscribed("p1", true, 10 * ostrel::kSecond), nullptr);
  ASSERT_EQ(BreakSendingSidesTo(sub.Port()), 1);
  stream.PSubscribe("p2");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return states == std::vector<std::string>{"up", "redis: Broken pipe", "up"};
  }));
  EXPECT_EQ(stream.WaitSubscribed("p1", true, 10 * ostrel::kSecond), nullptr);
  stream.Close();
  reader.join();
  EXPECT_TRUE(testutil::SigpipeIsDefault());
}

TEST(RedisBrokenPipe, OnlyTheBrokenConnectionEnds) {
  testutil::ExpectPassesWithDefaultSigpipe("RedisBrokenPipeChild.OnlyTheBrokenConnectionEnds");
}

}  // namespace
}  // namespace sp::redis
