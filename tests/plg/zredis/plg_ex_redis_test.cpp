// The Redis exchange plug-in against redis-server: configuration, local subscriptions and
// their Redis side, the message forms it publishes, order through the send cache, the map,
// failures while the server is down and recovery after its restart, and the status pages.
#include "plg/zredis/plg_ex_redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/go.h"
#include "plg/zredis/recorder.h"
#include "plg/zredis/redis_test_util.h"
#include "plg/zredis/status_util.h"
#include "testutil/files.h"

namespace plg::zredis {
namespace {

using testing::Cli;
using testing::Doc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Recorder;
using testing::Unique;

std::shared_ptr<PlgExRedis> NewEx(const std::string& conf) {
  auto ex = std::make_shared<PlgExRedis>(Unique("ex"));
  EXPECT_EQ(ex->ReloadConf(Doc(conf)), nullptr);
  return ex;
}

// Released the way the host releases it.
void Release(PlgExRedis& ex) {
  (void)ex.OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
}

std::string Text(const ostrel::Value& v) {
  return v.kind() == ostrel::Kind::String ? v.AsString() : "";
}

std::string Status(PlgExRedis& ex, const std::string& query) {
  return Text(ex.StatusPage(Doc(query)));
}

TEST(PlgExRedisConf, CacheFlagAndPoolSize) {
  struct Case {
    const char* usecache;
    bool on;
  };
  const Case cases[] = {{"是", true},    {"YES", true}, {"1", true},
                        {"True", false}, {"on", false}, {"", false}};
  for (const Case& c : cases) {
    auto ex = NewEx(ostrel::Sprintf(R"({"usecache":"%s"})", c.usecache));
    EXPECT_EQ(ex->UseCache(), c.on) << c.usecache;
    Release(*ex);
  }
  auto ex = NewEx(R"({"pool-size":"abc"})");
  EXPECT_EQ(ex->PoolSize(), 50);
  EXPECT_EQ(ex->ReloadConf(Doc(R"({"pool-size":"20"})")), nullptr);
  EXPECT_EQ(ex->PoolSize(), 20);
  Release(*ex);
}

class PlgExRedisTest : public testing::SharedRedisTest {
 protected:
  void SetUp() override {
    SharedRedisTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ex_ = NewEx(ostrel::Sprintf(R"({"addr":"%s"})", addr_));
    ASSERT_TRUE(testutil::Eventually([&] { return ex_->Client() != nullptr; }));
  }
  void TearDown() override {
    if (ex_) Release(*ex_);
  }
  std::shared_ptr<PlgExRedis> ex_;
};

TEST_F(PlgExRedisTest, RoundTripThroughTheServer) {
  const std::string topic = Unique("ex/rt");
  Recorder a, b;
  ex_->SubscribeChannel(topic, ostrel::Value("a"), a.Callback());
  ASSERT_TRUE(a.WaitResults(1));
  EXPECT_THAT(a.Results(), ElementsAre(1));
  EXPECT_EQ(Cli(addr_, {"PUBSUB", "NUMSUB", topic}), topic + "\n1");

  // A second subscriber is told at once; the first hears the same result.
  ex_->SubscribeChannel(topic, ostrel::Value("b"), b.Callback());
  ASSERT_TRUE(b.WaitResults(1));
  ASSERT_TRUE(a.WaitResults(2));
  EXPECT_EQ(ex_->GetSubscribeCount(), 1);

  struct Case {
    std::vector<ostrel::Value> values;
    std::string payload;
  };
  auto doc = std::make_shared<myproj::wrapper::SuperValue>(Doc(R"({"k":"中"})"));
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{ostrel::Value("a"), ostrel::Value(1)}, R"({"a":1})"},
      {{ostrel::Value("text")}, "text"},
      {{ostrel::Value(ostrel::Bytes::Copy(std::string_view("by\0tes", 6)))},
       std::string("by\0tes", 6)},
      {{ostrel::Value(doc)}, R"({"k":"中"})"},
  };
  for (const Case& c : cases)
    ASSERT_EQ(ex_->SendKVs(topic, c.values), nullptr);
  ASSERT_TRUE(a.WaitMessages(cases.size()));
  std::vector<std::string> want;
  for (const Case& c : cases)
    want.push_back(c.payload);
  EXPECT_EQ(a.Messages(), want);
  ASSERT_TRUE(b.WaitMessages(cases.size()));

  // Another client's message arrives too.
  Cli(addr_, {"PUBLISH", topic, "from-cli"});
  ASSERT_TRUE(a.WaitMessages(cases.size() + 1));
  EXPECT_EQ(a.Messages().back(), "from-cli");

  // The last local subscriber leaving ends the Redis subscription.
  EXPECT_TRUE(ex_->UnsubscribeChannel(topic, ostrel::Value("a")));
  EXPECT_TRUE(ex_->UnsubscribeChannel(topic, ostrel::Value("b")));
  EXPECT_TRUE(testutil::Eventually([&] {
    return Cli(addr_, {"PUBSUB", "NUMSUB", topic}) == topic + "\n0";
  }));
  EXPECT_TRUE(testutil::Eventually([&] { return ex_->GetSubscribeCount() == 0; }));
}

TEST_F(PlgExRedisTest, ANewPoolSizeReconnects) {
  const RedisClientRef old = ex_->Client();
  ASSERT_EQ(ex_->ReloadConf(Doc(R"({"pool-size":"20"})")), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] {
    const RedisClientRef now = ex_->Client();
    return now && now != old && now->Options().pool_size == 20;
  }));
  EXPECT_EQ(ostrel::ErrText(old->Ping()), "redis: client is closed");
  EXPECT_EQ(ex_->Client()->Ping(), nullptr);
}

TEST_F(PlgExRedisTest, CachedPublishesKeepTheirOrderPerTopic) {
  Release(*ex_);
  ex_ = NewEx(ostrel::Sprintf(R"({"addr":"%s","usecache":"1"})", addr_));
  ASSERT_TRUE(testutil::Eventually([&] { return ex_->Client() != nullptr; }));
  const std::string t1 = Unique("ex/o1"), t2 = Unique("ex/o2");
  Recorder r1, r2;
  ex_->SubscribeChannel(t1, ostrel::Value("r"), r1.Callback());
  ex_->SubscribeChannel(t2, ostrel::Value("r"), r2.Callback());
  ASSERT_TRUE(r1.WaitResults(1) && r2.WaitResults(1));
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(ex_->Pub(t1, 0, {ostrel::Value(std::to_string(i))}), 1);
    ASSERT_EQ(ex_->SendKVs(t2, std::vector{ostrel::Value(std::to_string(i))}), nullptr);
  }
  ASSERT_TRUE(r1.WaitMessages(kN) && r2.WaitMessages(kN));
  for (const Recorder* r : {&r1, &r2}) {
    const auto got = r->Messages();
    for (int i = 0; i < kN; ++i)
      ASSERT_EQ(got[i], std::to_string(i));
  }
}

TEST_F(PlgExRedisTest, ASubscriberThatThrowsCostsOnlyItsMessage) {
  const std::string topic = Unique("ex/throw");
  Recorder r;
  auto inner = r.Callback();
  ex_->SubscribeChannel(topic, ostrel::Value("t"),
                        [inner](const ostrel::Value& s, std::string_view t, const ostrel::Value& id,
                                const ostrel::Value& data, const ostrel::Value& tag, bool& stop) {
                          if (data.kind() == ostrel::Kind::Bytes && data.AsBytes().size() == 4)
                            throw std::runtime_error("bad");
                          return inner(s, t, id, data, tag, stop);
                        });
  ASSERT_TRUE(r.WaitResults(1));
  for (const char* m : {"one", "boom", "two"})
    Cli(addr_, {"PUBLISH", topic, m});
  ASSERT_TRUE(r.WaitMessages(2));
  EXPECT_THAT(r.Messages(), ElementsAre("one", "two"));
}

TEST_F(PlgExRedisTest, MapOnRedisStrings) {
  const std::string key = Unique("ex-map");
  auto [missing, err] = ex_->GetValue(key);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ostrel::ErrText(err), "redis: nil");
  EXPECT_THAT(ex_->LastWarnRedis(), HasSubstr("GET " + key + " err:redis: nil"));
  auto [removed, rerr] = ex_->RemoveValue(key);
  EXPECT_FALSE(removed);
  EXPECT_EQ(rerr, nullptr);

  ASSERT_EQ(ex_->SetValue(key, ostrel::Value("v1")), nullptr);
  EXPECT_EQ(Cli(addr_, {"TTL", key}), "-1");
  EXPECT_EQ(Text(ex_->GetValue(key).value), "v1");
  EXPECT_TRUE(ex_->RemoveValue(key).value);
}

TEST_F(PlgExRedisTest, StatusPages) {
  EXPECT_THAT(Status(*ex_, R"({"type":"97"})"), ::testing::MatchesRegex("0,-62135596800,[0-9]+"));
  EXPECT_EQ(Status(*ex_, R"({"type":"6"})"), "none");
  const std::string topic = Unique("ex/st");
  Recorder r;
  ex_->SubscribeChannel(topic, ostrel::Value("s"), r.Callback());
  ASSERT_TRUE(r.WaitResults(1));
  EXPECT_EQ(Status(*ex_, R"({"type":"6"})"), "PubSub(" + topic + ")");
  EXPECT_THAT(Status(*ex_, R"({"type":"1","searchval":"ex/st"})"),
              ::testing::MatchesRegex("1: \\[" + topic + "\\]\\[start:.*\\]\r\n"));
  ASSERT_EQ(ex_->SendKVs(topic, std::vector{ostrel::Value("x")}), nullptr);
  EXPECT_THAT(Status(*ex_, R"({"type":"7"})"), HasSubstr(std::string(39, '=') + topic));
  EXPECT_THAT(Status(*ex_, R"({})"), HasSubstr("reconnect->resub"));
}

// The server is stopped and started again on the same port.
class PlgExRedisRestart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  testutil::TempFolder dir_{"zredis"};
  testutil::PrivateServer server_{testutil::PrivateServer::Kind::kRedis, dir_.Dir().string()};
};

TEST_F(PlgExRedisRestart, NoLostSubscriptionAndNoFalseSuccess) {
  auto ex = NewEx(ostrel::Sprintf(R"({"addr":"%s"})", server_.Addr()));
  ASSERT_TRUE(testutil::Eventually([&] { return ex->Client() != nullptr; }));
  const std::string topic = "ex/restart";
  Recorder r;
  ex->SubscribeChannel(topic, ostrel::Value("r"), r.Callback());
  ASSERT_TRUE(r.WaitResults(1));
  ASSERT_THAT(r.Results(), ElementsAre(1));

  server_.Stop();
  const std::uint32_t errs = ex->SendErrN();
  EXPECT_EQ(ex->Pub(topic, 0, {ostrel::Value("lost")}), -1);
  const ostrel::Error err = ex->SendKVs(topic, std::vector{ostrel::Value("lost")});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ex->SendErrN(), errs + 2);
  EXPECT_THAT(ex->LastWarnRedis(), HasSubstr("推送数据异常"));

  // The subscription comes back by itself once the server does.
  ASSERT_TRUE(server_.Start());
  const std::string port = std::to_string(server_.Port());
  auto numsub = [&] { return Cli(server_.Addr(), {"PUBSUB", "NUMSUB", topic}); };
  ASSERT_TRUE(testutil::Eventually([&] { return numsub() == topic + "\n1"; }));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return ex->SendKVs(topic, std::vector{ostrel::Value("a")}) == nullptr; }));
  ASSERT_TRUE(r.WaitMessages(1));
  EXPECT_EQ(r.Messages().back(), "a");

  // A reconnect asked for on the status page subscribes the channel again on a new handle.
  EXPECT_EQ(Status(*ex, R"({"type":"4"})"), "ok");
  ASSERT_TRUE(testutil::Eventually([&] {
    return ex->Client() != nullptr && numsub() == topic + "\n1" &&
           Status(*ex, R"({"type":"6"})") == "PubSub(" + topic + ")";
  }));
  const std::size_t before = r.Messages().size();
  ASSERT_TRUE(testutil::Eventually([&] {
    Cli(server_.Addr(), {"PUBLISH", topic, "b"});
    return r.Messages().size() > before;
  }));
  EXPECT_EQ(r.Messages().back(), "b");
  Release(*ex);
}

TEST_F(PlgExRedisRestart, ALateConfirmationLeavesNoSubscriptionBehind) {
  auto ex = NewEx(ostrel::Sprintf(R"({"addr":"%s"})", server_.Addr()));
  ASSERT_TRUE(testutil::Eventually([&] { return ex->Client() != nullptr; }));
  const std::string topic = "ex/late";
  // The server holds every command longer than the subscription waits for its answer.
  Cli(server_.Addr(), {"CLIENT", "PAUSE", "4500", "ALL"});
  Recorder r;
  ex->SubscribeChannel(topic, ostrel::Value("r"), r.Callback());
  ASSERT_TRUE(r.WaitResults(1));
  EXPECT_THAT(r.Results(), ElementsAre(0));
  EXPECT_EQ(ex->GetSubscribeCount(), 0);
  // The warning list holds the failure once, under one time stamp.
  std::vector<std::string> warnings;
  ex->WarnList()->Range([&](const ostrel::Args& entry) {
    warnings.push_back(Text(entry.at(0)));
    return true;
  });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              ::testing::MatchesRegex(
                  "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\]订阅\\[ex/late\\]失败:.+"));
  // Once the server answers again, the subscription it made late is ended.
  EXPECT_TRUE(testutil::Eventually([&] {
    return Cli(server_.Addr(), {"PUBSUB", "NUMSUB", topic}) == topic + "\n0";
  }));
  // And a later subscriber gets it made for good.
  Recorder again;
  ex->SubscribeChannel(topic, ostrel::Value("again"), again.Callback());
  ASSERT_TRUE(again.WaitResults(1));
  EXPECT_THAT(again.Results(), ElementsAre(1));
  EXPECT_EQ(Cli(server_.Addr(), {"PUBSUB", "NUMSUB", topic}), topic + "\n1");
  Release(*ex);
}

TEST_F(PlgExRedisRestart, AReconnectWhileTheServerIsDownWaitsOnceForAllChannels) {
  auto ex = NewEx(ostrel::Sprintf(R"({"addr":"%s"})", server_.Addr()));
  ASSERT_TRUE(testutil::Eventually([&] { return ex->Client() != nullptr; }));
  constexpr int kChannels = 8;
  Recorder r;
  for (int i = 0; i < kChannels; ++i)
    ex->SubscribeChannel("ex/down-" + std::to_string(i), ostrel::Value("r"), r.Callback());
  ASSERT_TRUE(r.WaitResults(kChannels));
  ASSERT_EQ(ex->GetSubscribeCount(), kChannels);

  server_.Stop();
  EXPECT_EQ(Status(*ex, R"({"type":"4"})"), "ok");
  // Posted behind the reconnect under the plug-in's key: it waits for the resubscription
  // of every remembered channel (one answer time-out in all, 3 s) and its own (3 s), not
  // for one time-out per channel.
  Recorder late;
  const auto posted = std::chrono::steady_clock::now();
  ex->SubscribeChannel("ex/down-new", ostrel::Value("late"), late.Callback());
  ASSERT_TRUE(late.WaitResults(1));
  EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::seconds(kChannels * 3));
  EXPECT_THAT(late.Results(), ElementsAre(0));
  // The remembered channels stay remembered and come back with the server.
  EXPECT_EQ(ex->GetSubscribeCount(), kChannels);
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(testutil::Eventually([&] {
    return Cli(server_.Addr(), {"PUBSUB", "NUMSUB", "ex/down-0"}) == "ex/down-0\n1";
  }));
  Release(*ex);
}

TEST_F(PlgExRedisRestart, ReleasedFromItsOwnDelivery) {
  struct Held {
    std::mutex mu;
    std::shared_ptr<PlgExRedis> ex;
  };
  auto held = std::make_shared<Held>();
  held->ex = NewEx(ostrel::Sprintf(R"({"addr":"%s"})", server_.Addr()));
  ASSERT_TRUE(testutil::Eventually([&] { return held->ex->Client() != nullptr; }));
  const std::weak_ptr<PlgExRedis> weak = held->ex;
  Recorder r;
  auto inner = r.Callback();
  held->ex->SubscribeChannel(
      "ex/self", ostrel::Value("s"),
      [held, inner](const ostrel::Value& s, std::string_view t, const ostrel::Value& id,
                    const ostrel::Value& data, const ostrel::Value& tag, bool& stop) {
        if (data.kind() == ostrel::Kind::Bytes) {
          std::shared_ptr<PlgExRedis> mine;
          {
            std::lock_guard lock(held->mu);
            mine = std::move(held->ex);
          }
          // The host's release, and the last reference, from the exchange's own task.
          if (mine) Release(*mine);
        }
        return inner(s, t, id, data, tag, stop);
      });
  ASSERT_TRUE(r.WaitResults(1));
  Cli(server_.Addr(), {"PUBLISH", "ex/self", "bye"});
  ASSERT_TRUE(r.WaitMessages(1));
  // Its task ends and is joined (by a background job, as it cannot join itself); the
  // worker groups' key keeps the plug-in itself until they age, and the task holds it only
  // while it looks at it, so that its last reference may go here too.
  EXPECT_TRUE(testutil::Eventually([] { return ostrel::BackgroundJobCount() == 0; }));
  if (auto ex = weak.lock()) {
    EXPECT_EQ(ex->GetSubscribeCount(), 1);
  }
}

TEST(ZredisTopicTimes, BoundedAndPrunedOfTopicsNobodySaw) {
  TopicTimes t(3, 10 * ostrel::kMinute);
  const ostrel::Time start = ostrel::Time::Unix(1700000000, 0);
  for (int i = 0; i < 5; ++i)
    t.Touch("a" + std::to_string(i), start);
  EXPECT_EQ(t.Count(), 3);
  // A topic already there is still refreshed when the table is full.
  t.Touch("a0", start.Add(11 * ostrel::kMinute));
  // Topics not seen for the keeping time make room for new ones.
  t.Touch("b", start.Add(11 * ostrel::kMinute));
  EXPECT_EQ(t.Count(), 2);
  EXPECT_TRUE(t.Map().Contain(ostrel::Value("a0")));
  EXPECT_TRUE(t.Map().Contain(ostrel::Value("b")));
}

}  // namespace
}  // namespace plg::zredis
