// The bound of a Redis reply: the framing reader that judges replies as their bytes arrive,
// commands and subscriptions against a peer that declares or pours more than the bound (the
// connection is closed, logged, and the next one works), and the paths below the bound
// against the real redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "sp/mqttv5/log_capture.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/redis/fake_redis_peer.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/reply_bound.h"
#include "sp/redis/stream_recorder.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace sp::redis {
namespace {

using testing::FakeRedisPeer;
using ::testing::HasSubstr;
using testing::RespBulk;
using testing::StreamRecorder;
using testservers::LogCapture;

TEST(RedisReplyBound, JudgesRepliesAsTheirBytesArrive) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // empty: every reply is taken
  };
  // Limit 1000: a reply of one element may carry 1000 - 64 - its framing bytes.
  const Case cases[] = {
      {"status, error, integer", "+OK\r\n-ERR no\r\n:123\r\n", ""},
      {"bulk and nils", RespBulk("hello") + "$-1\r\n*-1\r\n*0\r\n$0\r\n\r\n", ""},
      {"a lone line feed belongs to its line", "+a\nb\r\n" + RespBulk("abc"), ""},
      {"pmessage",
       "*4\r\n" + RespBulk("pmessage") + RespBulk("*") + RespBulk("a") + RespBulk("abc"), ""},
      {"largest bulk", RespBulk(std::string(928, 'x')), ""},
      {"replies each under the bound",
       [] {
         std::string s;
         for (int i = 0; i < 20; i++)
           s += RespBulk(std::string(500, 'x'));
         return s;
       }(),
       ""},
      {"bulk one byte over", RespBulk(std::string(929, 'x')), "redis: reply over 1000 bytes"},
      {"declared length", "$999999999999\r\n",
       "redis: reply over 1000 bytes: $999999999999 declared"},
      {"declared length just over", "$1001\r\n", "redis: reply over 1000 bytes: $1001 declared"},
      {"declared count", "*16\r\n", "redis: reply over 1000 bytes: *16 declared"},
      {"elements that pass the bound", "*15\r\n", "redis: reply over 1000 bytes"},
      {"nested arrays that pass the bound",
       "*2\r\n*2\r\n" + RespBulk(std::string(300, 'x')) + RespBulk(std::string(300, 'x')) +
           "*1\r\n" + RespBulk(std::string(300, 'x')),
       "redis: reply over 1000 bytes"},
      {"a status line that never ends", "+" + std::string(2000, 'a'),
       "redis: reply over 1000 bytes"},
      {"unknown type", "?x\r\n", "redis: protocol error, got \"?\" as reply type byte"},
      {"bad length", "$abc\r\n", "redis: protocol error, bad length \"abc\""},
      {"negative length", "$-2\r\n", "redis: protocol error, bad length \"-2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and byte by byte as a slow peer sends it.
    detail::ReplyBound whole(1000);
    EXPECT_EQ(ostrel::ErrText(whole.Feed(c.bytes)), c.err);
    detail::ReplyBound bytes(1000);
    std::string err;
    for (std::size_t i = 0; i < c.bytes.size() && err.empty(); i++)
      err = ostrel::ErrText(bytes.Feed(std::string_view(c.bytes).substr(i, 1)));
    EXPECT_EQ(err, c.err);
  }
}

// Replies a peer may send: declared lengths and counts over the bound, and replies whose bytes
// pass it as they come. The filler after the reply is more than the bound, so a client that
// took it whole would be seen taking it; a closing client leaves less than kSlack in the
// sockets' buffers.
constexpr std::uint64_t kSlack = 16 << 20;

struct OverBound {
  const char* name;
  std::size_t limit;
  std::string reply;
  std::string err;
};

void PrintTo(const OverBound& c, std::ostream* os) {
  *os << c.name;
}

const OverBound kOverBound[] = {
    {"declared length", 64 << 20, "$999999999999\r\n",
     "redis: reply over 67108864 bytes: $999999999999 declared"},
    {"declared count", 64 << 20, "*999999999\r\n",
     "redis: reply over 67108864 bytes: *999999999 declared"},
    {"a line that never ends", 1 << 20, "+", "redis: reply over 1048576 bytes"},
    {"bulk strings that pass the bound", 1 << 20,
     [] {
       std::string s = "*100\r\n";
       for (int i = 0; i < 100; i++)
         s += RespBulk(std::string(20000, 'x'));
       return s;
     }(),
     "redis: reply over 1048576 bytes"},
};

class RedisOverBound : public ::testing::TestWithParam<OverBound> {};

TEST_P(RedisOverBound, CommandsCloseTheirConnection) {
  const OverBound& c = GetParam();
  FakeRedisPeer peer(c.reply, c.limit + 2 * kSlack);
  LogCapture log;
  RedisOptions o;
  o.addr = peer.Addr();
  o.max_reply_bytes = c.limit;
  RedisPool pool(o);
  const std::uint8_t payload[] = {'a'};
  EXPECT_EQ(ostrel::ErrText(pool.Publish("ch", payload).err), c.err);
  EXPECT_EQ(pool.Stats().open, 0);
  ASSERT_TRUE(testutil::Eventually([&] { return peer.Closed() == 1; }));
  EXPECT_LT(peer.MostFillerTaken(), c.limit + kSlack);
  EXPECT_TRUE(log.Wait("|redis|[" + peer.Addr() + "]connection closed: " + c.err)) << log.Dump();
  // A batch on a new connection fails the same way, every message of it.
  const RedisMessage msgs[] = {{"a", payload}, {"b", payload}};
  for (const auto& r : pool.PublishBatch(msgs))
    EXPECT_EQ(ostrel::ErrText(r.err), c.err);
  EXPECT_TRUE(testutil::Eventually([&] { return peer.Closed() == 2; }));
}

TEST_P(RedisOverBound, ASubscriptionDropsTheConnectionAndDialsAgain) {
  const OverBound& c = GetParam();
  // The confirmation, then a message whose payload is the reply under test.
  const std::string confirm = "*3\r\n" + RespBulk("psubscribe") + RespBulk("p*") + ":1\r\n";
  FakeRedisPeer peer(
      confirm + "*4\r\n" + RespBulk("pmessage") + RespBulk("p*") + RespBulk("p1") + c.reply,
      c.limit + 2 * kSlack);
  RedisOptions o;
  o.addr = peer.Addr();
  o.max_reply_bytes = c.limit;
  RedisPatternStream stream(o);
  stream.PSubscribe("p*");
  StreamRecorder rec(stream);
  EXPECT_TRUE(rec.WaitEvents({"up", c.err, "up", c.err})) << ::testing::PrintToString(rec.Events());
  EXPECT_TRUE(testutil::Eventually([&] { return peer.Closed() >= 2; }));
  EXPECT_LT(peer.MostFillerTaken(), c.limit + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Replies, RedisOverBound, ::testing::ValuesIn(kOverBound),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Below the bound everything works as before; a reply over it costs its connection only.
TEST(RedisReplyBoundServer, RepliesUpToTheBoundPassAndLargerOnesCloseTheirConnection) {
  std::string addr;
  PEX_SHARED_SERVER_OR_SKIP(addr, "PEX_REDIS_ADDR");
  RedisOptions o;
  o.addr = addr;
  o.max_reply_bytes = 1 << 20;
  RedisPool pool(o);
  const std::string key = mqttv5::Unique("bound");
  const std::string small_key = key + "s", large_key = key + "l";
  const std::string small(900 << 10, 's'), large(2 << 20, 'l');
  const std::string_view set_small[] = {"SET", small_key, small};
  const std::string_view set_large[] = {"SET", large_key, large};
  ASSERT_EQ(pool.Do(set_small).err, nullptr);
  ASSERT_EQ(pool.Do(set_large).err, nullptr);
  const std::string_view get_small[] = {"GET", small_key};
  const std::string_view get_large[] = {"GET", large_key};
  auto [got, err] = pool.Do(get_small);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(got.str, small);
  EXPECT_EQ(ostrel::ErrText(pool.Do(get_large).err),
            "redis: reply over 1048576 bytes: $2097152 declared");
  EXPECT_EQ(pool.Do(get_small).value.str, small);

  // A subscriber takes messages up to the bound; a larger one drops the connection, which
  // comes back with its pattern.
  RedisPatternStream stream(o);
  const std::string channel = key + "c";
  stream.Subscribe(channel);
  StreamRecorder rec(stream);
  auto publish = [&](const std::string& payload) {
    return pool.Publish(channel,
                        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  };
  const std::string got_small = std::to_string(small.size()) + " bytes";
  const std::string over = "redis: reply over 1048576 bytes: $2097152 declared";
  ASSERT_EQ(stream.WaitSubscribed(channel, false, 5 * ostrel::kSecond), nullptr);
  ASSERT_EQ(publish(small).value, 1);
  EXPECT_TRUE(rec.WaitEvents({"up", got_small}));
  ASSERT_EQ(publish(large).value, 1);
  EXPECT_TRUE(rec.WaitEvents({"up", got_small, over}));
  ASSERT_EQ(stream.WaitSubscribed(channel, false, 5 * ostrel::kSecond), nullptr);
  ASSERT_EQ(publish(small).value, 1);
  EXPECT_TRUE(rec.WaitEvents({"up", got_small, over, "up", got_small}))
      << ::testing::PrintToString(rec.Events());
}

}  // namespace
}  // namespace sp::redis
