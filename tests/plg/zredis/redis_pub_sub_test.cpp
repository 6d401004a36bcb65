// The Redis publish, subscribe and test plug-ins against redis-server: pattern lists and
// their changes, prefix trimming, delivery through the output endpoint, resubscription after
// a server restart, publishing on the caller's thread or on workers and its failures, and the
// fan-out of the load generator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "plg/zredis/plg_redis_test.h"
#include "plg/zredis/redis_pub_plg.h"
#include "plg/zredis/redis_sub_plg.h"
#include "plg/zredis/redis_test_util.h"
#include "plg/zredis/register.h"
#include "testutil/files.h"

namespace plg::zredis {
namespace {

using testing::Cli;
using testing::Doc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Unique;
using ::testing::UnorderedElementsAre;

// "test.zredis.sink": keeps "topic=payload" of everything dispatched to it.
class Sink final : public plgbase::PlgBase, public plgbase::IDispatchData {
 public:
  using PlgBase::PlgBase;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value&,
                             const ostrel::Value& data, const ostrel::Value&) override {
    std::string payload;
    if (data.kind() == ostrel::Kind::Bytes)
      payload.assign(reinterpret_cast<const char*>(data.AsBytes().data()), data.AsBytes().size());
    std::lock_guard lock(mu_);
    got_.push_back(std::string(topic) + "=" + payload);
    return nullptr;
  }
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool Wait(std::size_t n) const {
    return testutil::Eventually([&] { return Got().size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

void RegisterTypes() {
  RegisterPlgRedis();
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ostrel::factory::RegisterCreateFunc("test.zredis.sink", [](const ostrel::Args& args) {
      return ostrel::Result<ostrel::Value>{
          ostrel::Value(std::make_shared<Sink>(plgbase::PlugIdFromArgs(args))), nullptr};
    });
  });
}

// Loads a declaration; the plug-in loaded.
template <class T>
std::shared_ptr<T> Load(const std::string& id, const std::string& type, const std::string& conf) {
  auto r = plgbase::PlgCheckReloadFromJSONStr(
      ostrel::Sprintf(R"({"id":"%s","type":"%s","changedlst":0,"conf":%s})", id, type, conf));
  EXPECT_EQ(r.err, nullptr) << id;
  return std::dynamic_pointer_cast<T>(r.obj);
}

void Unload(const std::string& id) {
  plgbase::PlgLoadCloseConfEx(id, 0);
}

template <class Plug>
std::string Status(Plug& plug, const std::string& query) {
  const ostrel::Value v = plug.StatusValue(Doc(query));
  if (v.kind() == ostrel::Kind::String) return v.AsString();
  if (auto doc = v.As<myproj::wrapper::SuperValue>()) return doc->AsJSONStringEx(false, false);
  return "";
}

TEST(RedisSubChannels, BlankEntriesAreDroppedOthersKeptAsWritten) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a,,  , b,", {"a", " b"}},
      {"", {}},
      {"\t\r\n,x ,", {"x "}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitChannels(c.text), c.want) << c.text;
}

// A private server, so the exact pattern names of the configuration can be used.
class RedisSubPrivate : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTypes();
    ASSERT_TRUE(server_.Start());
    sink_id_ = Unique("sink");
    sink_ = Load<Sink>(sink_id_, "test.zredis.sink", "{}");
    ASSERT_TRUE(sink_);
  }
  void TearDown() override { Unload(sink_id_); }
  std::string NumPat() { return Cli(server_.Addr(), {"PUBSUB", "NUMPAT"}); }
  std::string SubConf(const std::string& channels) {
    return ostrel::Sprintf(
        R"({"addr":"%s","sub-channels":"%s","ouptput-topic-trimprefix":"dev/","output":"%s"})",
        server_.Addr(), channels, sink_id_);
  }

  testutil::TempFolder dir_{"zredis"};
  testutil::PrivateServer server_{testutil::PrivateServer::Kind::kRedis, dir_.Dir().string()};
  std::string sink_id_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(RedisSubPrivate, PatternsTrimmingChangesAndRestart) {
  const std::string id = Unique("sub");
  auto sub = Load<RedisSubPlg>(id, "zredis.sub", SubConf("a,,  , b,dev/*"));
  ASSERT_TRUE(sub);
  ASSERT_TRUE(testutil::Eventually([&] { return NumPat() == "3"; }));
  EXPECT_THAT(Status(*sub, R"({"type":"1"})"), HasSubstr("PubSub("));
  for (const char* ch : {"a", " b", "dev/x", "dev/", "prod/x"})
    Cli(server_.Addr(), {"PUBLISH", ch, std::string("m-") + ch});
  ASSERT_TRUE(sink_->Wait(4));
  EXPECT_THAT(sink_->Got(), ElementsAre("a=m-a", " b=m- b", "x=m-dev/x", "=m-dev/"));
  EXPECT_THAT(Status(*sub, R"({"type":"2","secs":"60","json":"1"})"), HasSubstr(R"("id":"x")"));
  EXPECT_EQ(Status(*sub, R"({"type":"2","json":"1"})"), "[]");

  // a,b → b,c: a and the others end, b and c are (again) subscribed; empty: all end.
  ASSERT_EQ(sub->ReloadConf(Doc(SubConf("b,c"))), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return NumPat() == "2"; }));
  const RedisPSubRef handle = sub->Handle();
  ASSERT_EQ(sub->ReloadConf(Doc(SubConf(""))), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return NumPat() == "0"; }));
  EXPECT_EQ(sub->Handle(), handle);

  // A restarted server gets the patterns again and delivery resumes.
  ASSERT_EQ(sub->ReloadConf(Doc(SubConf("r*"))), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return NumPat() == "1"; }));
  server_.Stop();
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(testutil::Eventually([&] { return NumPat() == "1"; }));
  Cli(server_.Addr(), {"PUBLISH", "r1", "back"});
  ASSERT_TRUE(sink_->Wait(5));
  EXPECT_EQ(sink_->Got().back(), "r1=back");

  Unload(id);
  EXPECT_TRUE(testutil::Eventually([&] { return NumPat() == "0"; }));
}

class RedisPubTest : public testing::SharedRedisTest {
 protected:
  void SetUp() override {
    SharedRedisTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    RegisterTypes();
    sink_id_ = Unique("sink");
    sink_ = Load<Sink>(sink_id_, "test.zredis.sink", "{}");
    prefix_ = Unique("pub") + "/";
    sub_id_ = Unique("sub");
    auto sub =
        Load<RedisSubPlg>(sub_id_, "zredis.sub",
                          ostrel::Sprintf(R"({"addr":"%s","sub-channels":"%s*","output":"%s"})",
                                          addr_, prefix_, sink_id_));
    ASSERT_TRUE(sub);
    ASSERT_TRUE(testutil::Eventually([&] {
      return Cli(addr_, {"PUBSUB", "NUMPAT"}) != "0" &&
             Cli(addr_, {"PUBLISH", prefix_ + "probe", "p"}) == "1";
    }));
  }
  void TearDown() override {
    for (const std::string& id : {pub_id_, sub_id_, sink_id_})
      if (!id.empty()) Unload(id);
  }
  // The messages of the sink that are not probes.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& m : sink_->Got())
      if (!m.ends_with("probe=p")) out.push_back(m);
    return out;
  }
  std::string sink_id_, sub_id_, pub_id_, prefix_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(RedisPubTest, OnTheCallersThreadAndOnWorkersInOrder) {
  for (const char* sync : {"", "false"}) {
    pub_id_ = Unique("pub");
    auto pub = Load<RedisPubPlg>(pub_id_, "zredis.pub",
                                 ostrel::Sprintf(R"({"addr":"%s","pub-sync":"%s"})", addr_, sync));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->PubSync(), std::string(sync).empty());
    const std::string topic = prefix_ + (pub->PubSync() ? "sync" : "async");
    constexpr int kN = 100;
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(pub->DispatchData(topic, ostrel::Value(), ostrel::Value(std::to_string(i)),
                                  ostrel::Value()),
                nullptr);
    }
    ASSERT_TRUE(testutil::Eventually([&] {
      int n = 0;
      for (const std::string& m : Messages())
        n += m.starts_with(topic + "=");
      return n == kN;
    }));
    int i = 0;
    for (const std::string& m : Messages()) {
      if (m.starts_with(topic + "=")) {
        EXPECT_EQ(m, topic + "=" + std::to_string(i++));
      }
    }
    Unload(pub_id_);
  }
}

TEST_F(RedisPubTest, FailuresAreNeverSuccesses) {
  pub_id_ = Unique("pub");
  auto pub = Load<RedisPubPlg>(pub_id_, "zredis.pub", R"({"pool-size":"2"})");
  ASSERT_TRUE(pub);
  struct Case {
    ostrel::Value value;
    const char* err;
  };
  // Without an address there is no client.
  EXPECT_EQ(
      ostrel::ErrText(pub->DispatchData("t", ostrel::Value(), ostrel::Value("x"), ostrel::Value())),
      "尚未建立连接");
  EXPECT_EQ(pub->Pub("t", 0, {ostrel::Value("x")}), -1);

  ASSERT_EQ(pub->ReloadConf(Doc(ostrel::Sprintf(R"({"addr":"%s"})", addr_))), nullptr);
  const std::vector<Case> cases = {{ostrel::Value(), "数据为nil"},
                                   {ostrel::Value(5), "未知的数据"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ostrel::ErrText(pub->DispatchData("t", ostrel::Value(), c.value, ostrel::Value())),
              c.err);
    EXPECT_EQ(pub->Pub("t", 0, {c.value}), -1);
  }
  EXPECT_EQ(pub->Pub(prefix_ + "ok", 0, {ostrel::Value("y")}), 1);

  // A server that does not answer: the publication fails and says why.
  const int closed = testutil::FreePort();
  ASSERT_EQ(pub->ReloadConf(Doc(ostrel::Sprintf(R"({"addr":"127.0.0.1:%d"})", closed))), nullptr);
  EXPECT_EQ(pub->Pub("t", 0, {ostrel::Value("z")}), -1);
  EXPECT_THAT(pub->LastPubWarn(), HasSubstr("topic:t, err:redis dial"));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return pub->LastPingMsg().find("PING err") != std::string::npos; }));
  EXPECT_THAT(Status(*pub, R"({"type":"99"})"), HasSubstr("\"last-ping\""));
}

TEST_F(RedisPubTest, LoadGeneratorFansOutBetweenPlugins) {
  // source: an exchange subscribed to "src"; fan-out through the publish plug-in to
  // <prefix>out-0 and <prefix>out-1, which the subscribe plug-in hands to the sink.
  const std::string ex_id = Unique("ex"), test_id = Unique("t");
  pub_id_ = Unique("pub");
  ASSERT_TRUE(Load<RedisPubPlg>(pub_id_, "zredis.pub", ostrel::Sprintf(R"({"addr":"%s"})", addr_)));
  ASSERT_TRUE(
      Load<plgbase::PlgBase>(ex_id, "zredis.ex", ostrel::Sprintf(R"({"addr":"%s"})", addr_)));
  const std::string src = prefix_ + "src";
  auto t = Load<PlgRedisTest>(
      test_id, "zredis.test",
      ostrel::Sprintf(R"({"sub-ex":{"id":"%s","channel-prefix":"%sch","channel-num":3},)"
                      R"("pub-ex":{"id":"%s","channel-prefix":"%sout","channel-num":2,)"
                      R"("min-interval-secs":0,"src":{"id":"%s","topic":"%s"}}})",
                      ex_id, prefix_, pub_id_, prefix_, ex_id, src));
  ASSERT_TRUE(t);
  for (int i = 0; i < 3; ++i) {
    const std::string ch = ostrel::Sprintf("%sch-%d", prefix_, i);
    EXPECT_TRUE(testutil::Eventually([&] {
      return Cli(addr_, {"PUBSUB", "NUMSUB", ch}) == ch + "\n1";
    })) << ch;
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    return Cli(addr_, {"PUBSUB", "NUMSUB", src}) == src + "\n1";
  }));
  Cli(addr_, {"PUBLISH", src, "datum"});
  // The sink's pattern also takes the source channel itself.
  ASSERT_TRUE(testutil::Eventually([&] { return Messages().size() >= 3; }));
  EXPECT_THAT(Messages(), UnorderedElementsAre(src + "=datum", prefix_ + "out-0=datum",
                                               prefix_ + "out-1=datum"));

  // The series are bounded.
  ASSERT_EQ(t->ReloadConf(Doc(R"({"pub-ex":{"channel-num":100000000}})")), nullptr);
  EXPECT_EQ(t->PubChannelNum(), PlgRedisTest::kMaxChannels);
  Unload(test_id);
  Unload(ex_id);
}

}  // namespace
}  // namespace plg::zredis
