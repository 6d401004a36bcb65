// The stream halves on test connection types: shared connections per configuration,
// reloads, session ids, topic composition, events, steps and status texts, and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/io.h"
#include "ostrel/urlescape.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"
#include "test_conn.h"
#include "testutil/threads.h"

namespace sp::sputils {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* kStamp = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]";

ostrel::StrMap Conf(std::initializer_list<std::pair<const std::string, std::string>> items) {
  ostrel::StrMap m;
  for (const auto& [k, v] : items)
    m.Set(k, v);
  return m;
}

// Collects the codes of the deliveries a half's owner receives.
struct Owner {
  SubFunc Fn() {
    return [this](std::string_view, std::string_view topic, const ostrel::Args& args) {
      std::lock_guard lock(mu);
      got.push_back(std::string(topic) + ":" + (args.empty() ? "" : ostrel::ToString(args[0])));
      return true;
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

class SpHalves : public ::testing::Test {
 protected:
  void SetUp() override { testconn::Register(); }
};

TEST_F(SpHalves, EqualConfigurationsShareOneConnection) {
  SpBasePub a("plgA"), b("plgB");
  Owner owner;
  const auto conf = Conf({{"conntype", "sputilstest"}, {"addr", "share"}});
  ASSERT_EQ(a.ReloadConfMap(&conf, nullptr), nullptr);
  ASSERT_EQ(b.ReloadConfString("addr=share&conntype=sputilstest", owner.Fn()), nullptr);
  EXPECT_EQ(testconn::MadeCount("addr=share"), 1);
  auto conn = testconn::FindFull("addr=share");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->starts.load(), 2);  // the second start does nothing

  EXPECT_EQ(a.Close(), nullptr);
  EXPECT_EQ(b.Pub("x", 0, {ostrel::Value("v")}), 1);
  EXPECT_EQ(conn->closes.load(), 0);
  EXPECT_EQ(b.Close(), nullptr);
  EXPECT_TRUE(testutil::Eventually([&] { return conn->closes.load() == 1; }));
  EXPECT_EQ(conn->router.Count(), 0);  // b's event topics were given up
  EXPECT_EQ(a.Close(), ostrel::ErrClosedPipe());
  EXPECT_EQ(conn->closes.load(), 1);
}

TEST_F(SpHalves, ReloadingTheSamePairsChangesNothing) {
  SpBaseSub sub("plg");
  Owner owner;
  const auto conf = Conf({{"conntype", "sputilstest"}, {"addr", "order"}, {"topic", "T"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  const std::string id = sub.GetSubSessionID();
  EXPECT_EQ(sub.ConfString(), "addr=order;conntype=sputilstest;topic=T");
  ASSERT_EQ(sub.ReloadConfString("topic=T&addr=order&conntype=sputilstest", owner.Fn()), nullptr);
  EXPECT_EQ(sub.GetSubSessionID(), id);
  EXPECT_EQ(testconn::MadeCount("addr=order"), 1);
  EXPECT_EQ(testconn::FindFull("addr=order")->starts.load(), 1);
}

TEST_F(SpHalves, EmptyAndAbsentConfigurations) {
  Owner owner;
  SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest&addr=empty1", nullptr), nullptr);
  ostrel::StrMap empty;
  EXPECT_EQ(pub.ReloadConfMap(&empty, nullptr), nullptr);
  EXPECT_FALSE(pub.Valid());
  EXPECT_EQ(pub.ConfString(), "");

  SpBaseSub sub("plg");
  EXPECT_EQ(sub.ReloadConfMap(&empty, owner.Fn()), nullptr);  // never opened: nothing
  EXPECT_EQ(sub.GetSubSessionID(), "");
  ASSERT_EQ(sub.ReloadConfString("conntype=sputilstest&addr=empty2", owner.Fn()), nullptr);
  auto conn = testconn::Find("addr=empty2");
  ostrel::Error err = sub.ReloadConfMap(&empty, owner.Fn());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "[sp.]未注册创建方法");
  EXPECT_EQ(sub.Pub("x", 0, {}), -1);
  EXPECT_EQ(conn->router.Count(), 0);
  EXPECT_THAT(sub.StatusText(),
              MatchesRegex(std::string(", step:") + kStamp +
                           "checkSub->AddSession:-1, err:\\[sp\\.\\]未注册创建方法"));
}

TEST_F(SpHalves, SubscriberTopicsAndEvents) {
  struct Case {
    const char* conf;
    const char* filters;
  };
  const Case cases[] = {
      {"conntype=sputilstest&addr=subt1&status=1",
       "topic:4,DATA:1,evt/exchange:1,evt/notify:1,evt/notifyext:1"},
      {"conntype=sputilstest&addr=subt2&status=1&evt=0", "topic:1,DATA:1"},
      {"conntype=sputilstest&addr=subt3&status=1&evt=x&topic=",
       "topic:4,DATA:1,evt/exchange:1,"
       "evt/notify:1,evt/notifyext:1"},
      {"conntype=sputilstest&addr=subt4&status=1&evt=0&topic=a/%2B", "topic:1,a/+:1"},
  };
  for (const Case& c : cases) {
    SpBaseSub sub("plg");
    Owner owner;
    ASSERT_EQ(sub.ReloadConfString(c.conf, owner.Fn()), nullptr);
    EXPECT_EQ(sub.StatusText(), c.filters) << c.conf;
  }
  SpBaseSub sub("plg");
  ASSERT_EQ(sub.ReloadConfString("conntype=sputilstest&addr=subt5&topic=a/b", nullptr), nullptr);
  EXPECT_EQ(sub.GetDefaultTopic(), "a/b");
}

TEST_F(SpHalves, PublishTopicComposition) {
  struct Case {
    const char* conf;
    const char* topic;
    const char* sent;
    const char* deftopic;
  };
  const Case cases[] = {
      {"topicprefix=P/&topic=T", "", "P/T", "P/T"},
      {"topicprefix=P/&topic=T&topicsuffix=/S", "", "P/T/S", "P/T/S"},
      {"topicsuffix=S", "", "S", "S"},
      {"topicprefix=P/&topic=T", "X", "P/X", "P/T"},
      {"topic=T&topicsuffix=/S", "X", "X/S", "T/S"},
      {"topic=T", "X", "X", "T"},
      {"addr=plain", "", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SpBasePub pub("plg");
    const std::string addr = "compose" + std::to_string(n++);
    ASSERT_EQ(
        pub.ReloadConfString(std::string(c.conf) + "&conntype=sputilstest&addr=" + addr, nullptr),
        nullptr);
    EXPECT_EQ(pub.Pub(c.topic, 0, {ostrel::Value("d")}), 1);
    auto sent = testconn::FindFull("addr=" + addr)->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, c.sent) << c.conf;
    EXPECT_EQ(pub.GetDefaultTopic(), c.deftopic) << c.conf;
  }
}

TEST_F(SpHalves, PublishArgumentIsAppended) {
  SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest&addr=qos&qos=0", nullptr), nullptr);
  EXPECT_EQ(pub.Pub("t", 0, {ostrel::Value("data")}), 1);
  auto sent = testconn::FindFull("addr=qos&qos=0")->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].values, (ostrel::Args{ostrel::Value("data"), ostrel::Value(0)}));
}

TEST_F(SpHalves, FailedOpenIsNotRetriedWithTheSameText) {
  SpBasePub pub("plg");
  ostrel::Error err = pub.ReloadConfString("conntype=nosuch&addr=x&pass=secret", nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "[sp.nosuch]未注册创建方法");
  EXPECT_EQ(pub.ReloadConfString("pass=secret&conntype=nosuch&addr=x", nullptr), nullptr);
  EXPECT_FALSE(pub.Valid());
  EXPECT_THAT(pub.GetSubSessionID(), MatchesRegex("plg-pub-[0-9]+"));
  EXPECT_EQ(pub.ConfString(), "addr=x;conntype=nosuch;pass=secret");
  EXPECT_THAT(pub.StatusText(),
              MatchesRegex(std::string("addr=x;conntype=nosuch;pass=\\*\\*\\*\\*, step:") + kStamp +
                           "checkPubNode->checkGetObj:-1, err:\\[sp\\.nosuch\\].*"));

  err = pub.ReloadConfString("conntype=sputilstest.notref", nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "sp.sputilstest.notref不是ostrel.ObjectInnerRef对象");
}

TEST_F(SpHalves, CloseByAbsentMapThenReopenTakesANewSession) {
  SpBasePub pub("owner");
  Owner owner;
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest&addr=reopen", owner.Fn()), nullptr);
  const std::string first = pub.GetSubSessionID();
  EXPECT_THAT(first, MatchesRegex("owner-pub-[0-9]+"));
  EXPECT_TRUE(pub.Valid());
  auto conn = testconn::FindFull("addr=reopen");
  EXPECT_EQ(conn->router.Count(), 3);
  EXPECT_EQ(pub.GetStatus(), "");  // connected, and the type has no status of its own

  EXPECT_EQ(pub.ReloadConf(nullptr, owner.Fn()), nullptr);
  EXPECT_FALSE(pub.Valid());
  EXPECT_EQ(pub.Pub("t", 0, {}), -1);
  EXPECT_EQ(pub.GetSubSessionID(), "");
  EXPECT_EQ(pub.ConfString(), "");
  EXPECT_THAT(pub.StatusText(),
              MatchesRegex(std::string(", step:") + kStamp + "closePub->ReleaseRef:1"));
  EXPECT_EQ(conn->router.Count(), 0);
  EXPECT_TRUE(testutil::Eventually([&] { return conn->closes.load() == 1; }));
  // Further closes give nothing back twice.
  EXPECT_EQ(pub.ReloadConf(nullptr, owner.Fn()), nullptr);
  EXPECT_EQ(pub.Close(), ostrel::ErrClosedPipe());

  SpBasePub again("owner");
  ASSERT_EQ(again.ReloadConfString("conntype=sputilstest&addr=reopen", nullptr), nullptr);
  EXPECT_NE(again.GetSubSessionID(), first);
  EXPECT_EQ(testconn::MadeCount("addr=reopen"), 2);
}

TEST_F(SpHalves, StartEventsReachOnlyThePublisherHalf) {
  Owner pub_owner, sub_owner;
  SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest&addr=start1", pub_owner.Fn()), nullptr);
  EXPECT_THAT(pub_owner.Got(), ElementsAre("evt/notify:5"));
  SpBaseSub sub("plg");
  ASSERT_EQ(sub.ReloadConfString("conntype=sputilstest&addr=start2", sub_owner.Fn()), nullptr);
  EXPECT_TRUE(sub_owner.Got().empty());
  testconn::FindFull("addr=start2")->router.Pub("DATA", 0, {ostrel::Value(0)});
  EXPECT_THAT(sub_owner.Got(), ElementsAre("DATA:0"));
}

TEST_F(SpHalves, OpenStepTexts) {
  struct Case {
    bool publisher;
    const char* conf;
    const char* step;
  };
  const Case cases[] = {
      {false, "conntype=sputilstest&addr=steps1", "checkSub->AddSession:2"},
      {false, "conntype=sputilstest&addr=steps2&startfail=1",
       "checkSub->AddSession:2, checkstart err:boom"},
      {false, "conntype=sputilstest.bare&addr=steps3",
       "checkSub->AddSession:2, checkstart unsupoort!"},
      {true, "conntype=sputilstest&addr=steps4&startfail=1", "checkPubNode->checkGetObj:2"},
      {true, "conntype=sputilstest.bare&addr=steps5",
       "checkPubNode->checkGetObj:2, checkstart unsupoort!"},
  };
  for (const Case& c : cases) {
    // Neither type has a status of its own, so the text shows the last step.
    SpBasePub pub("plg");
    SpBaseSub sub("plg");
    SpBaseHalf& half = c.publisher ? static_cast<SpBaseHalf&>(pub) : sub;
    ASSERT_EQ(
        c.publisher ? pub.ReloadConfString(c.conf, nullptr) : sub.ReloadConfString(c.conf, nullptr),
        nullptr);
    EXPECT_THAT(half.StatusText(), MatchesRegex(std::string(".*, step:") + kStamp + c.step));
  }
}

TEST_F(SpHalves, ConnectionWithoutPublishIsNotValid) {
  SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest.bare&addr=nopub", nullptr), nullptr);
  EXPECT_FALSE(pub.Valid());
  EXPECT_EQ(pub.Pub("t", 0, {ostrel::Value("d")}), -1);
  bool called = false;
  pub.CheckPubFunc([&] { called = true; });
  EXPECT_FALSE(called);
  SpBaseSub sub("plg");
  ASSERT_EQ(sub.ReloadConfString("conntype=sputilstest.bare&addr=nopub", nullptr), nullptr);
  EXPECT_EQ(sub.Pub("t", 0, {}), -1);
}

TEST_F(SpHalves, SubscriberActionsAndPublications) {
  SpBaseSub sub("plg");
  auto [v0, closed] = sub.ExecuteAction(1);
  EXPECT_EQ(closed, ostrel::ErrInvalidObject());
  ASSERT_EQ(sub.ReloadConfString("conntype=sputilstest&addr=act", nullptr), nullptr);
  auto [v, err] = sub.ExecuteAction(21);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v, ostrel::Value(42));
  EXPECT_EQ(sub.Pub("raw", 0, {ostrel::Value("x")}), 1);
  EXPECT_EQ(testconn::FindFull("addr=act")->TakeSent()[0].topic, "raw");

  SpBaseSub bare("plg");
  ASSERT_EQ(bare.ReloadConfString("conntype=sputilstest.bare&addr=act", nullptr), nullptr);
  EXPECT_EQ(bare.ExecuteAction(1).err, ostrel::ErrUnsupported());
}

TEST_F(SpHalves, JsonPublicationsFromTheTemplate) {
  SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest&addr=json&topic=j&templ=" +
                                     ostrel::QueryEscape(R"({"kind":"状态","n":1})"),
                                 nullptr),
            nullptr);
  pub.CheckPubJSONFunc("", 0, [](myproj::wrapper::SuperValue& doc) { doc.SetKeyValue("n", 2); });
  auto sent = testconn::FindFull("addr=json")->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "j");
  EXPECT_EQ(sent[0].values, ostrel::Args{ostrel::Value(R"({"kind":"状态","n":2})")});
  SpBasePub plain("plg");
  ASSERT_EQ(plain.ReloadConfString("conntype=sputilstest&addr=json&templ=%7Bbad", nullptr),
            nullptr);
  EXPECT_EQ(plain.CreateTemplateJSON(false).AsJSONStringEx(false, false), "{}");
}

TEST_F(SpHalves, ReloadDuringFullRatePublishing) {
  SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfString("conntype=sputilstest&addr=race0", nullptr), nullptr);
  std::atomic<bool> stop{false}, settled{false};
  std::atomic<int> after_ok{0}, after_fail{0};
  std::thread publisher([&] {
    while (!stop.load()) {
      const bool counted = settled.load();
      const int r = pub.Pub("", 0, {ostrel::Value("block")});
      if (counted) (r == 1 ? after_ok : after_fail).fetch_add(1);
    }
  });
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(
        pub.ReloadConfString("conntype=sputilstest&addr=race" + std::to_string(i % 3), nullptr),
        nullptr);
  }
  settled = true;
  ASSERT_TRUE(testutil::Eventually([&] { return after_ok.load() >= 1000; }));
  stop = true;
  publisher.join();
  EXPECT_EQ(after_fail.load(), 0);
  // Everything published after the last reload reached the last configuration's object.
  EXPECT_GE(testconn::FindFull("addr=race" + std::to_string(200 % 3))->SentCount(),
            after_ok.load());
}

TEST_F(SpHalves, OwnerCanStillCloseAfterReloadFailure) {
  SpBaseSub sub("plg");
  EXPECT_NE(sub.ReloadConfString("conntype=nosuch", nullptr), nullptr);
  // The failed open took a session id, which only the release of a connection clears.
  EXPECT_EQ(sub.Close(), nullptr);
}

}  // namespace
}  // namespace sp::sputils
