// The Redis stream connection against the shared redis-server: shared objects per key,
// publishing before, during and after its life, ACL logins, the ping status, subscribers
// that throw, and values that are no data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ostrel/factory/factory.h"
#include "ostrel/strings.h"
#include "ostrel/urlescape.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/redis/redis_sp_client.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"
#include "testutil/servers.h"

namespace sp::redis {
namespace {

using mqttv5::Unique;
using ostrel::Value;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testservers::Recorder;

constexpr const char* kStamp = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]";

std::string RedisKey(std::string_view addr, std::string_view user = "",
                     std::string_view pass = "") {
  ostrel::StrMap m{{"connstr", std::string(addr)}, {"clientid", Unique("redis")}};
  if (!user.empty()) m.Set("user", std::string(user));
  if (!pass.empty()) m.Set("pass", std::string(pass));
  return m.URLFormEncodeKeylst({"connstr", "user", "pass", "clientid", "connrand"});
}

class RedisSpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    PEX_SHARED_SERVER_OR_SKIP(addr_, "PEX_REDIS_ADDR");
    const std::string acl = testutil::Env("PEX_REDIS_ACL");
    auto [user, pass] = ostrel::Split2Str(acl, ":");
    acl_user_ = user;
    acl_pass_ = pass;
  }
  std::string addr_, acl_user_, acl_pass_;
};

TEST(RedisSpFactory, OneSharedObjectPerKey) {
  Register();
  auto get = [](ostrel::StrMap conf) {
    auto [v, err] =
        ostrel::factory::CreateInstance("sp.redis", std::make_shared<ostrel::StrMap>(conf));
    EXPECT_EQ(err, nullptr);
    return v.As<ostrel::ObjectInnerRef>();
  };
  const ostrel::StrMap conf{
      {"connstr", "127.0.0.1:1"}, {"user", "u"}, {"pass", "p"}, {"clientid", Unique("factory")}};
  auto a = get(conf);
  ostrel::StrMap extra = conf;
  extra.Set("topic", "not part of the key");
  auto b = get(extra);
  ostrel::StrMap other = conf;
  other.Set("connrand", "2");
  auto c = get(other);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->GetObject(), b->GetObject());
  EXPECT_NE(a->GetObject(), c->GetObject());
  EXPECT_TRUE(std::dynamic_pointer_cast<RedisSpClient>(a->GetObject()));
  for (const auto& h : {a, b, c})
    h->Owner()->ReleaseRef(h);

  auto [v, err] = ostrel::factory::CreateInstance("sp.redis", Value(5));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "无效的参数");
}

TEST_F(RedisSpTest, PublishesOnlyWhileStarted) {
  Recorder r;  // outlives the connection, which may deliver while it goes
  RedisSpClient conn(RedisKey(addr_));
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "evt/notifyext", r.Fn());
  const std::string channel = Unique("nobody");
  EXPECT_EQ(conn.Pub(channel, 0, {Value("x")}), -1);
  EXPECT_EQ(r.Lines(),
            std::vector<std::string>{"evt/notify:7|pub:" + channel + ", err:redis is nil"});
  EXPECT_EQ(conn.Ping(), ostrel::ErrInvalidObject());

  ASSERT_EQ(conn.CheckStart(), nullptr);
  EXPECT_EQ(conn.CheckStart(), nullptr);
  EXPECT_EQ(r.Count("evt/notify:5"), 1);
  // Queued at once; [9] follows the server's answer.
  EXPECT_EQ(conn.Pub(channel, 0, {Value("x")}), 1);
  EXPECT_EQ(conn.Pub(channel, 0, {ostrel::Bytes::Copy("yz")}), 1);
  EXPECT_TRUE(r.Wait("evt/notifyext:9|1|x|" + channel));
  EXPECT_TRUE(r.Wait("evt/notifyext:9|2|yz|" + channel));
  // Values that are no data send nothing and raise nothing.
  EXPECT_EQ(conn.Pub(channel, 0, {}), -1);
  EXPECT_EQ(conn.Pub(channel, 0, {Value(7)}), -1);
  EXPECT_EQ(r.CountPrefix("evt/notify:7|"), 1);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return conn.GetStatus({}).find("]Ping ok,ex:") != std::string::npos; }));
  EXPECT_THAT(conn.GetStatus({}), MatchesRegex(addr_ + "," + kStamp +
                                               "Ping ok,ex:subTopicN:2, channel:2, topicSessN:2"));

  ASSERT_EQ(conn.Close(), nullptr);
  conn.WaitDone();
  EXPECT_EQ(conn.Pub(channel, 0, {Value("x")}), -1);
  EXPECT_EQ(r.CountPrefix("evt/notify:7|pub:" + channel + ", err:redis is nil"), 2);
  EXPECT_THAT(conn.GetStatus({}), HasSubstr("]终止工作,ex:"));
}

TEST_F(RedisSpTest, AclLoginsAndTheirFailures) {
  struct Case {
    std::string user, pass;
    bool ok;
  };
  const Case cases[] = {
      {acl_user_, acl_pass_, true},
      {acl_user_, "wrong-secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    Recorder r;  // outlives the connection, which may deliver while it goes
    RedisSpClient conn(RedisKey(addr_, c.user, c.pass));
    conn.Sub("s", "evt/notify", r.Fn());
    ASSERT_EQ(conn.CheckStart(), nullptr);
    const std::string channel = Unique("acl");
    const std::string subscribed = Unique("aclsub");
    conn.Sub("s", subscribed, r.Fn());
    if (c.ok) {
      EXPECT_EQ(conn.Ping(), nullptr);
      EXPECT_EQ(conn.Pub(channel, 0, {Value("x")}), 1);
      // The subscription connection logged in too: its pattern brings the message.
      EXPECT_TRUE(testutil::Eventually([&] {
        EXPECT_EQ(conn.Pub(subscribed, 0, {Value("m")}), 1);
        return r.Count(subscribed + ":0|m|" + subscribed) > 0;
      }));
    } else {
      const ostrel::Error err = conn.Ping();
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(err->Error(), ::testing::StartsWith("WRONGPASS"));
      EXPECT_EQ(conn.Pub(channel, 0, {Value("x")}), 1);  // queued; the send fails
      EXPECT_TRUE(r.Wait("evt/notify:7|pub:" + channel + ", err:" + err->Error()));
      EXPECT_TRUE(testutil::Eventually(
          [&] { return conn.GetStatus({}).find("]Ping err:WRONGPASS") != std::string::npos; }));
    }
    EXPECT_THAT(conn.GetStatus({}), Not(HasSubstr(c.pass)));
  }
}

TEST_F(RedisSpTest, HalvesPublishAndSubscribeThroughTheServer) {
  const std::string channel = Unique("halves");
  const std::string conf =
      "conntype=redis&connstr=" + ostrel::QueryEscape(addr_) + "&clientid=" + Unique("halfcid");
  Recorder rs, rp;
  // Both halves share one connection: the publisher's subscribes its events before the
  // start, the subscriber's after it.
  sputils::SpBasePub pub("p");
  ASSERT_EQ(pub.ReloadConfString(conf + "&topic=" + channel, rp.Fn()), nullptr);
  sputils::SpBaseSub sub("s");
  ASSERT_EQ(sub.ReloadConfString(conf + "&topic=" + channel, rs.Fn()), nullptr);
  EXPECT_EQ(rp.Count("evt/notify:5"), 1);
  EXPECT_EQ(rs.Count("evt/notify:5"), 0);
  // Published until the subscriber's pattern is in place at the server.
  EXPECT_TRUE(testutil::Eventually([&] {
    EXPECT_EQ(pub.Pub("", 0, {Value("d")}), 1);
    return rs.Count(channel + ":0|d|" + channel) > 0;
  }));
}

TEST_F(RedisSpTest, ASubscriberThatThrowsCostsOnlyItsMessage) {
  const std::string channel = Unique("throw");
  Recorder r;  // outlives the connection, which may deliver while it goes
  RedisSpClient conn(RedisKey(addr_));
  conn.Sub("a", channel, r.Fn([](const std::string& line) {
    if (line.find("|boom|") != std::string::npos) throw std::runtime_error("subscriber failed");
  }));
  ASSERT_EQ(conn.CheckStart(), nullptr);
  // Published until the pattern is in place at the server; each "boom" costs its message.
  EXPECT_TRUE(testutil::Eventually([&] {
    EXPECT_EQ(conn.Pub(channel, 0, {Value("boom")}), 1);
    EXPECT_EQ(conn.Pub(channel, 0, {Value("after")}), 1);
    return r.Count(channel + ":0|after|" + channel) > 0;
  }));
  EXPECT_EQ(r.Count(channel + ":0|boom|" + channel), 0);
}

}  // namespace
}  // namespace sp::redis
