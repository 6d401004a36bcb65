// The connection holder: its options and status texts, the data commands and the nil answer,
// the conditional increment and its script after a flush, ACL logins and client renewal.
#include "plg/zredis/redis_inner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plg/zredis/redis_test_util.h"
#include "sp/redis/fake_redis_peer.h"
#include "testutil/threads.h"

namespace plg::zredis {
namespace {

using testing::Cli;
using testing::Doc;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Unique;

TEST(RedisInnerConf, OptionsAndChanges) {
  RedisInner h;
  EXPECT_FALSE(h.ReloadConf(nullptr));
  EXPECT_FALSE(h.Options().has_value());
  EXPECT_EQ(h.StatusString(), "未配置");
  EXPECT_EQ(h.ConnString(), "");

  auto conf = Doc(R"({"addr":"a","user":"u","pass":"p","pool-size":"abc","readtimeout-ms":"250"})");
  EXPECT_TRUE(h.ReloadConf(&conf));
  EXPECT_FALSE(h.ReloadConf(&conf));
  RedisInnerOptions o = *h.Options();
  EXPECT_EQ(o.pool_size, 5);
  EXPECT_EQ(o.read_timeout_ms, 250);
  EXPECT_EQ(o.write_timeout_ms, 0);
  EXPECT_EQ(h.ConnString(), "u:****@a");
  EXPECT_EQ(h.StatusString(), "尚未创建连接到服务器");

  // An empty address keeps the held one; a present empty password clears it.
  auto clear = Doc(R"({"addr":"","pass":"","pool-size":"abc","readtimeout-ms":"250"})");
  EXPECT_TRUE(h.ReloadConf(&clear));
  EXPECT_EQ(h.RedisAddr(), "a");
  EXPECT_EQ(h.ConnString(), "u@a");

  RedisInner empty;
  auto no_addr = Doc(R"({"user":"u"})");
  EXPECT_TRUE(empty.ReloadConf(&no_addr));
  EXPECT_EQ(empty.StatusString(), "连接信息尚未进行配置");
  EXPECT_EQ(empty.CheckGetClt(), nullptr);
}

TEST(RedisInnerConf, WithoutClientEveryCommandFails) {
  RedisInner h;
  const std::string m[] = {"m"};
  const std::vector<ostrel::Error> errs = {h.HSet("k", "f", "v").err,
                                           h.HDel("k", "f").err,
                                           h.HIncrby("k", "f", 1).err,
                                           h.HIncrbyIf("k", "f", 1, 2).err,
                                           h.SAdd("k", m).err,
                                           h.SDel("k", m).err,
                                           h.SIsMember("k", "m").err,
                                           h.SLen("k").err,
                                           h.GetSetMemberList("k").err,
                                           h.SPop("k").err,
                                           h.LLen("k").err,
                                           h.LPush("k", "v").err,
                                           h.RPush("k", "v").err,
                                           h.LRem("k", "v").err,
                                           h.LIsMember("k", "v").err,
                                           h.Ping()};
  for (const ostrel::Error& err : errs)
    EXPECT_EQ(err, ErrNoClient());
  auto [popped, err] = h.LPop("k");
  EXPECT_EQ(popped, "0");
  EXPECT_EQ(err, ErrNoClient());
  EXPECT_NE(h.HStringByName("k", "f").err, nullptr);

  EXPECT_EQ(h.StringByName("k", "def"), "def");
  EXPECT_THAT(h.LastErr(), MatchesRegex(".*\\]Get fail:服务器尚未进行配置"));
  EXPECT_EQ(ostrel::ErrText(h.SetKeyValue("k", "v", ostrel::Duration{0})), "服务器尚未进行配置");
  EXPECT_THAT(h.LastErr(), MatchesRegex(".*\\]Set fail:服务器尚未进行配置"));
}

// A server that declares a reply larger than the bound (64 MiB by default) costs the command
// its connection, before the reply's bytes are read.
TEST(RedisInnerBound, RepliesDeclaredOverTheBoundCloseTheirConnection) {
  struct Case {
    const char* answer;
    std::function<ostrel::Error(RedisInner&)> call;
    const char* err;
  };
  const Case cases[] = {
      {"$999999999999\r\n", [](RedisInner& h) { return h.HStringByName("k", "f").err; },
       "redis: reply over 67108864 bytes: $999999999999 declared"},
      {"*999999999\r\n", [](RedisInner& h) { return h.GetSetMemberList("k").err; },
       "redis: reply over 67108864 bytes: *999999999 declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    sp::redis::testing::FakeRedisPeer peer(c.answer, std::uint64_t{96} << 20);
    RedisInner h;
    ASSERT_TRUE(h.Config(peer.Addr(), "", ""));
    h.CheckInit();
    ASSERT_NE(h.Clt(), nullptr);
    EXPECT_EQ(ostrel::ErrText(c.call(h)), c.err);
    EXPECT_EQ(h.Clt()->Stats().open, 0);
    EXPECT_TRUE(::testutil::Eventually([&] { return peer.Closed() == 1; }));
    EXPECT_LT(peer.MostFillerTaken(), std::uint64_t{64} << 20);
  }
}

class RedisInnerTest : public testing::SharedRedisTest {
 protected:
  void SetUp() override {
    SharedRedisTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(h_.Config(addr_, "", ""));
    h_.CheckInit();
    ASSERT_NE(h_.Clt(), nullptr);
  }
  RedisInner h_;
};

TEST_F(RedisInnerTest, MissingKeysAnswerNil) {
  const std::string key = Unique("nil");
  using Call = std::function<ostrel::Error()>;
  const std::vector<std::pair<const char*, Call>> cases = {
      {"HGET", [&] { return h_.HStringByName(key, "f").err; }},
      {"HGET int", [&] { return h_.HIntByName(key, "f").err; }},
      {"SPOP", [&] { return h_.SPop(key).err; }},
      {"LPOP", [&] { return h_.LPop(key).err; }},
      {"RPOP", [&] { return h_.RPop(key).err; }},
  };
  for (const auto& [name, call] : cases) {
    const ostrel::Error err = call();
    ASSERT_NE(err, nullptr) << name;
    EXPECT_EQ(ostrel::ErrText(err), "redis: nil") << name;
  }
  // A missing key is an empty text, not a failure.
  EXPECT_EQ(h_.StringByName(key, "def"), "");
  EXPECT_EQ(h_.LastErr(), "");
  EXPECT_TRUE(h_.GetKeys(key).empty());
}

TEST_F(RedisInnerTest, KeysHashesSetsAndLists) {
  const std::string key = Unique("data");
  ASSERT_EQ(h_.SetKeyValue(key, "v", ostrel::Duration{0}), nullptr);
  EXPECT_EQ(h_.StringByName(key, ""), "v");
  EXPECT_EQ(h_.GetKeys(key), std::vector<std::string>{key});
  ASSERT_EQ(h_.SetKeyValue(key + "-x", "v", 60 * ostrel::kSecond), nullptr);
  EXPECT_THAT(Cli(addr_, {"PTTL", key + "-x"}), MatchesRegex("[1-6][0-9]{4}"));

  const std::string hk = key + "-h";
  EXPECT_EQ(h_.HSet(hk, "f", "12").value, 1);
  EXPECT_EQ(h_.HIntByName(hk, "f").value, 12);
  EXPECT_EQ(h_.HIncrby(hk, "f", 3).value, 15);
  EXPECT_EQ(h_.HDel(hk, "f").value, 1);

  const std::string sk = key + "-s";
  const std::string members[] = {"a", "b", "a"};
  EXPECT_EQ(h_.SAdd(sk, members).value, 2);
  EXPECT_TRUE(h_.SIsMember(sk, "b").value);
  EXPECT_EQ(h_.SLen(sk).value, 2);
  auto list = h_.GetSetMemberList(sk).value;
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  const std::string one[] = {"a"};
  EXPECT_EQ(h_.SDel(sk, one).value, 1);
  EXPECT_EQ(h_.SPop(sk).value, "b");

  const std::string lk = key + "-l";
  EXPECT_EQ(h_.RPush(lk, "x").value, 1);
  EXPECT_EQ(h_.LPush(lk, "y").value, 2);
  EXPECT_EQ(h_.RPush(lk, "x").value, 3);
  EXPECT_TRUE(h_.LIsMember(lk, "y").value);
  EXPECT_FALSE(h_.LIsMember(lk, "z").value);
  EXPECT_EQ(h_.LRem(lk, "x").value, 2);
  EXPECT_EQ(h_.LLen(lk).value, 1);
  EXPECT_EQ(h_.RPop(lk).value, "y");
}

TEST_F(RedisInnerTest, ConditionalIncrement) {
  const std::string key = Unique("incr");
  struct Case {
    const char* start;  // null: the field is missing
    std::int64_t n, max, answer;
    const char* after;
  };
  const Case cases[] = {
      {"8", 3, 10, 0, "8"},
      {"8", 2, 10, 10, "10"},
      {nullptr, 3, 1, 3, "3"},
      {"-5", 4, 0, -1, "-1"},
  };
  for (const Case& c : cases) {
    if (c.start) {
      ASSERT_EQ(h_.HSet(key, "f", c.start).err, nullptr);
    } else {
      ASSERT_EQ(h_.HDel(key, "f").err, nullptr);
    }
    auto [v, err] = h_.HIncrbyIf(key, "f", c.n, c.max);
    EXPECT_EQ(err, nullptr) << c.n << "/" << c.max;
    EXPECT_EQ(v, c.answer) << c.n << "/" << c.max;
    EXPECT_EQ(Cli(addr_, {"HGET", key, "f"}), c.after);
  }
  EXPECT_FALSE(h_.HIncrbyIfSha().empty());

  // A flushed script is loaded again and the call still counts once.
  EXPECT_EQ(Cli(addr_, {"SCRIPT", "FLUSH"}), "OK");
  ASSERT_EQ(h_.HSet(key, "f", "1").err, nullptr);
  auto [v, err] = h_.HIncrbyIf(key, "f", 1, 10);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Cli(addr_, {"HGET", key, "f"}), "2");

  // A field that is no number fails, and the script stays loaded.
  ASSERT_EQ(h_.HSet(key, "t", "abc").err, nullptr);
  EXPECT_NE(h_.HIncrbyIf(key, "t", 1, 10).err, nullptr);
}

TEST_F(RedisInnerTest, AclLoginAndRenewal) {
  RedisInner acl;
  acl.Config(addr_, acl_user_, acl_pass_);
  acl.CheckInit();
  EXPECT_EQ(acl.Ping(), nullptr);
  EXPECT_THAT(acl.StatusString(), MatchesRegex(".*:\\*\\*\\*\\*@.*,"));
  EXPECT_THAT(acl.StatusString(), ::testing::Not(HasSubstr(acl_pass_)));

  RedisInner wrong;
  wrong.Config(addr_, acl_user_, "not-" + acl_pass_);
  wrong.CheckInit();
  const ostrel::Error err = wrong.Ping();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ostrel::ErrText(err), HasSubstr("WRONGPASS"));

  // A caller holding the old client gets a clear error after a renewal; the holder works on.
  RedisClientRef old = h_.Clt();
  h_.CheckNewClt();
  EXPECT_NE(h_.Clt(), old);
  EXPECT_EQ(ostrel::ErrText(old->Ping()), "redis: client is closed");
  EXPECT_EQ(h_.Ping(), nullptr);
  h_.RequestDis("test");
  EXPECT_EQ(h_.Clt(), nullptr);
  EXPECT_EQ(h_.Ping(), ErrNoClient());
  EXPECT_NE(h_.CheckGetClt(), nullptr);
}

}  // namespace
}  // namespace plg::zredis
