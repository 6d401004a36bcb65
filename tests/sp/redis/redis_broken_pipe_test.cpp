// Writes of the Redis connections (a pooled command, the subscription stream's SUBSCRIBE)
// into a connection whose sending side is gone, in a process that leaves SIGPIPE at its
// default action: the command fails, the stream dials again, the next command works.
#include <gtest/gtest.h>

#include <string>

#include "sp/redis/fake_redis_peer.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/stream_recorder.h"
#include "testutil/sigpipe_child.h"

namespace sp::redis {
namespace {

using testing::FakeRedisPeer;
using testing::RespBulk;
using testing::StreamRecorder;
using testutil::BreakSendingSidesTo;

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
  StreamRecorder rec(stream);
  ASSERT_EQ(stream.WaitSubscribed("p1", true, 10 * ostrel::kSecond), nullptr);
  ASSERT_EQ(BreakSendingSidesTo(sub.Port()), 1);
  stream.PSubscribe("p2");
  EXPECT_TRUE(rec.WaitEvents({"up", "redis: Broken pipe", "up"}))
      << ::testing::PrintToString(rec.Events());
  EXPECT_EQ(stream.WaitSubscribed("p1", true, 10 * ostrel::kSecond), nullptr);
  EXPECT_TRUE(testutil::SigpipeIsDefault());
}

TEST(RedisBrokenPipe, OnlyTheBrokenConnectionEnds) {
  testutil::ExpectPassesWithDefaultSigpipe("RedisBrokenPipeChild.OnlyTheBrokenConnectionEnds");
}

}  // namespace
}  // namespace sp::redis
