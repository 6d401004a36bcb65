// Tests of InnerEx: each delivery operation against a released endpoint, a missing target,
// a target without a fitting capability and each capability; subscriptions, maps, requests,
// configuration forms, templates and the re-resolution of released targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "MyProj/wrapper/supervalue.h"
#include "endpoint_test_util.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "testutil/threads.h"

namespace plg::plgbase::testing {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class InnerExTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RegisterCapPlugTypes();
    for (const char* cap : {"dispatch", "send", "centre", "pub", "subscribe", "map", "none"}) {
      ASSERT_EQ(Load(ostrel::Sprintf(R"({"id":"t.%s","type":"cap.%s"})", cap, cap)).err, "");
    }
    (void)TheJournal().Take();
  }
  static SVRef Conf(std::string_view json) { return std::make_shared<SuperValue>(Doc(json)); }
  // An endpoint on the target with output topic "out", prefix "pre." and log type "ep".
  static std::shared_ptr<InnerEx> Endpoint(std::string_view target) {
    auto ep = NewInnerEx();
    EXPECT_EQ(ep->ReloadConf(Conf(
                  ostrel::Sprintf(R"({"id":"%s","topic":"out","topic-prefix":"pre."})", target))),
              nullptr);
    ep->SetTypeStr("ep");
    return ep;
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const std::string& line : log_->Lines()) {
      if (line.starts_with("ep|")) out.push_back(line.substr(3));
    }
    return out;
  }
};

constexpr const char* kNoFit =
    "插件[t.none]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter";

TEST_F(InnerExTest, DeliveryTable) {
  auto fill = [](SuperValue& doc) { doc.SetKeyValue("a", 1); };
  const auto bytes = ostrel::Bytes::Copy("xyz");
  using Op = std::function<std::string(InnerEx&)>;
  const std::map<std::string, Op> ops = {
      {"DispatchData",
       [](InnerEx& ep) {
         ep.DispatchData("", Value("snd"), Value(std::make_shared<CallbackData>()), Value("tg"));
         return "";
       }},
      {"DispatchData topic",
       [](InnerEx& ep) {
         ep.DispatchData("t", Value("snd"), Value(std::make_shared<CallbackData>()), Value("tg"));
         return "";
       }},
      {"SendJSON",
       [](InnerEx& ep) {
         ep.SendJSON("t", std::make_shared<SuperValue>(myproj::wrapper::NewSVArray()));
         return "";
       }},
      {"SendTopic",
       [&](InnerEx& ep) {
         ep.SendTopic("t", fill);
         return "";
       }},
      {"SendTopicEx",
       [&](InnerEx& ep) {
         ep.SendTopicEx("t", fill);
         return "";
       }},
      {"SendTaskTopic",
       [&](InnerEx& ep) {
         ep.SendTaskTopic(fill);
         return "";
       }},
      {"SendTopicBuffer",
       [&](InnerEx& ep) {
         ep.SendTopicBuffer("", bytes);
         return "";
       }},
      {"OutputBufferEx",
       [&](InnerEx& ep) {
         ep.OutputBufferEx(bytes, Value("snd"), Value("tg"));
         return "";
       }},
      {"OutputTaskBuffer",
       [&](InnerEx& ep) {
         ep.OutputTaskBuffer(bytes);
         return "";
       }},
      {"OutputBufferTag",
       [&](InnerEx& ep) {
         ep.OutputBufferTag(bytes, Value("tg"));
         return "";
       }},
      {"Pub", [](InnerEx& ep) { return std::to_string(ep.Pub("t", 2, {Value(1)})); }},
      {"PubEx", [](InnerEx& ep) { return std::to_string(ep.PubEx("t", 2, {Value(1)})); }},
      {"PubEx no values", [](InnerEx& ep) { return std::to_string(ep.PubEx("t", 2, {})); }},
  };
  struct Case {
    const char* op;
    const char* target;  // "released": an endpoint on t.dispatch released first
    const char* result;
    std::vector<std::string> journal;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"DispatchData", "released", "", {"callback snd 插件已经释放!"}, {}},
      {"DispatchData", "t.missing", "", {"callback snd 找不到对应的插件(t.missing)"}, {}},
      {"DispatchData", "t.none", "", {std::string("callback snd ") + kNoFit}, {kNoFit}},
      {"DispatchData", "t.dispatch", "", {"dispatch pre.out snd cbdata tg"}, {}},
      {"DispatchData", "t.send", "", {"send pre.out n=1 cbdata"}, {}},
      {"DispatchData", "t.centre", "", {"centre pre.out snd cbdata tg"}, {}},
      {"DispatchData topic", "t.dispatch", "", {"dispatch pre.t snd cbdata tg"}, {}},
      {"SendJSON", "released", "", {}, {}},
      {"SendJSON", "t.missing", "", {}, {}},
      {"SendJSON", "t.none", "", {}, {kNoFit}},
      {"SendJSON", "t.dispatch", "", {"dispatch pre.t endpoint doc:[] -"}, {}},
      {"SendTopic", "released", "", {}, {}},
      {"SendTopic", "t.missing", "", {}, {}},
      {"SendTopic", "t.none", "", {}, {kNoFit}},
      {"SendTopic", "t.dispatch", "", {R"(dispatch t endpoint doc:{"a":1} -)"}, {}},
      {"SendTopic", "t.send", "", {R"(send t n=1 doc:{"a":1})"}, {}},
      {"SendTopic", "t.centre", "", {R"(centre t endpoint doc:{"a":1} -)"}, {}},
      {"SendTopicEx", "t.dispatch", "", {R"(dispatch pre.t endpoint doc:{"a":1} -)"}, {}},
      {"SendTaskTopic", "t.dispatch", "", {R"(dispatch out endpoint doc:{"a":1} -)"}, {}},
      {"SendTopicBuffer", "released", "", {}, {}},
      {"SendTopicBuffer", "t.none", "", {}, {kNoFit}},
      {"SendTopicBuffer", "t.dispatch", "", {"dispatch pre.out endpoint bytes:xyz -"}, {}},
      {"SendTopicBuffer", "t.send", "", {"send pre.out n=1 bytes:xyz"}, {}},
      {"SendTopicBuffer", "t.centre", "", {"centre pre.out - bytes:xyz -"}, {}},
      {"OutputBufferEx", "released", "", {}, {}},
      {"OutputBufferEx", "t.missing", "", {}, {}},
      {"OutputBufferEx", "t.none", "", {}, {kNoFit}},
      {"OutputBufferEx", "t.dispatch", "", {"dispatch out snd bytes:xyz tg"}, {}},
      {"OutputBufferEx", "t.centre", "", {"centre out snd bytes:xyz tg"}, {}},
      {"OutputBufferEx", "t.send", "", {"send out n=1 bytes:xyz"}, {}},
      {"OutputTaskBuffer", "t.none", "", {}, {kNoFit}},
      {"OutputTaskBuffer", "t.dispatch", "", {"dispatch out - bytes:xyz -"}, {}},
      {"OutputTaskBuffer", "t.centre", "", {"centre out - bytes:xyz -"}, {}},
      {"OutputBufferTag", "t.none", "", {}, {}},
      {"OutputBufferTag", "t.dispatch", "", {"dispatch out endpoint bytes:xyz tg"}, {}},
      {"OutputBufferTag", "t.centre", "", {"centre out endpoint bytes:xyz tg"}, {}},
      {"OutputBufferTag", "t.send", "", {"send out n=1 bytes:xyz"}, {}},
      {"Pub", "released", "-1", {}, {}},
      {"Pub", "t.missing", "-1", {}, {}},
      {"Pub", "t.none", "-1", {}, {}},
      {"Pub", "t.dispatch", "-1", {}, {}},
      {"Pub", "t.pub", "7", {"pub pre.t n=2 1"}, {}},
      {"PubEx", "released", "0", {}, {}},
      {"PubEx", "t.missing", "0", {}, {}},
      {"PubEx", "t.none", "0", {}, {}},
      {"PubEx", "t.pub", "7", {"pub pre.out n=2 1"}, {}},
      {"PubEx", "t.dispatch", "1", {"dispatch pre.out endpoint 1 -"}, {}},
      {"PubEx no values", "t.dispatch", "0", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " -> " + c.target);
    const std::size_t logged = Warnings().size();
    const bool released = std::string_view(c.target) == "released";
    auto ep = Endpoint(released ? "t.dispatch" : c.target);
    if (released) ep->Release();
    EXPECT_EQ(ops.at(c.op)(*ep), c.result);
    EXPECT_EQ(TheJournal().Take(), c.journal);
    std::vector<std::string> warnings = Warnings();
    EXPECT_EQ(std::vector<std::string>(warnings.begin() + logged, warnings.end()), c.warnings);
  }
}

TEST_F(InnerExTest, Subscriptions) {
  auto noop = [](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
    return true;
  };
  auto ep = Endpoint("t.subscribe");
  EXPECT_EQ(ep->Subscribe("a", noop), nullptr);
  EXPECT_EQ(ep->Subscribe("a", noop), nullptr);  // the same topic subscribes once
  EXPECT_EQ(ep->String(), "InnerEx-pre.a");
  EXPECT_EQ(ep->Subscribe("b", noop), nullptr);  // another topic unsubscribes first
  EXPECT_THAT(TheJournal().Take(),
              ElementsAre("subscribe pre.a endpoint", "unsubscribe pre.a endpoint",
                          "subscribe pre.b endpoint"));

  // Without a prefix an empty topic subscribes nothing, and ends a subscription held.
  auto bare = NewInnerEx();
  ASSERT_EQ(bare->ReloadConf(Conf(R"("t.subscribe")")), nullptr);
  EXPECT_EQ(bare->Subscribe("", noop), nullptr);
  EXPECT_THAT(TheJournal().Take(), ElementsAre());
  EXPECT_EQ(bare->Subscribe("c", noop), nullptr);
  EXPECT_EQ(ostrel::ErrText(bare->Subscribe("", noop)), "没有设定订阅主题");
  EXPECT_THAT(TheJournal().Take(), ElementsAre("subscribe c endpoint", "unsubscribe c endpoint"));

  auto [full, err] = ep->SubscribeEx("x", Value("me"), noop);
  EXPECT_EQ(full, "pre.x");
  EXPECT_EQ(err, nullptr);
  EXPECT_THAT(TheJournal().Take(), ElementsAre("subscribe pre.x me"));
  EXPECT_EQ(ostrel::ErrText(ep->SubscribeEx("", Value("me"), noop).err), "请指定订阅主题!");
  EXPECT_EQ(ostrel::ErrText(Endpoint("t.none")->SubscribeEx("x", Value("me"), noop).err),
            "[t.none]插件[nonecap]不能进行阅");
  EXPECT_EQ(ostrel::ErrText(Endpoint("t.missing")->Subscribe("x", noop)),
            "[t.missing]找不到对应的插件进行订阅");
  EXPECT_EQ(ostrel::ErrText(Endpoint("t.dispatch")->Sub("x", nullptr)), "不支持ISub接口");
  ep->Release();
  EXPECT_EQ(ostrel::ErrText(ep->Subscribe("c", noop)), "当前插件已经被释放");

  auto sub = Endpoint("t.pub");
  EXPECT_EQ(sub->Sub("s", nullptr), nullptr);
  sub->Reset();
  EXPECT_THAT(TheJournal().Take(),
              ::testing::Contains(::testing::StartsWith("sub pre.s pre.s-0x")));
  EXPECT_EQ(sub->GetInnerPlugId(), "");
}

TEST_F(InnerExTest, MapsAndRequests) {
  auto map = Endpoint("t.map");
  EXPECT_EQ(map->SetValue("k", Value(1)), nullptr);
  EXPECT_EQ(map->GetValue("k").value, Value("k"));
  EXPECT_EQ(ostrel::ErrText(Endpoint("t.missing")->SetValue("k", Value(1))), "插件不存在");
  EXPECT_EQ(ostrel::ErrText(Endpoint("t.none")->GetValue("k").err),
            "插件[t.none]不支持IPlgMap接口");
  map->Release();
  EXPECT_EQ(ostrel::ErrText(map->RemoveValue("k").err), "插件已经释放!");

  struct Case {
    const char* target;
    const char* msg;
  } cases[] = {
      {"released", "ReleaseFlag==1, 无法进行调用RequestSV"},
      {"t.missing", "t.missing is nil, 无法进行调用RequestSV"},
      {"t.none", "t.none 不支持ISVRequest, 无法进行调用RequestSV"},
  };
  for (const Case& c : cases) {
    const bool released = std::string_view(c.target) == "released";
    auto ep = Endpoint(released ? "t.none" : c.target);
    if (released) ep->Release();
    SuperValue response = myproj::wrapper::NewSVObject();
    ep->RequestSV(myproj::wrapper::NewSVObject(), &response);
    EXPECT_EQ(response.AsJSONStringEx(false, false),
              ostrel::Sprintf(R"({"code":-1,"msg":"%s"})", c.msg));
  }
}

TEST_F(InnerExTest, ConfigurationForms) {
  auto ep = NewInnerEx();
  ASSERT_EQ(ep->ReloadConf(Conf(R"("t.dispatch")")), nullptr);
  EXPECT_TRUE(ep->ConfIsChanged());
  EXPECT_EQ(SerialOf(ep->CheckGetPlug()), 0);  // the cap plug-ins carry no serial
  EXPECT_NE(ep->CheckGetPlug(), nullptr);
  ASSERT_EQ(ep->ReloadConf(Conf(R"("t.dispatch")")), nullptr);
  EXPECT_FALSE(ep->ConfIsChanged());

  ASSERT_EQ(ep->ReloadConf(Conf(R"({"topic":"o","pubque":"q.cfg","templ":"{}"})")), nullptr);
  EXPECT_EQ(ep->GetInnerPlugId(), "t.dispatch");  // no "id" keeps the target
  EXPECT_TRUE(ep->ConfIsChanged());               // the template changed
  EXPECT_EQ(ep->GetOutputTopic(), "o");
  ASSERT_EQ(ep->ReloadConf(Conf(R"({"id":""})")), nullptr);
  EXPECT_EQ(ep->GetInnerPlugId(), "t.dispatch");
  EXPECT_THAT(ep->StatusString(),
              ::testing::MatchesRegex(
                  "t\\.dispatch-\\*plg::plgbase::testing::.*DispatchCap\\(0x[0-9a-f]+\\)-o"));

  ASSERT_EQ(ep->ReloadConf(nullptr), nullptr);  // reset: no target, no id; fields stay
  EXPECT_EQ(ep->GetInnerPlugId(), "");
  EXPECT_EQ(ep->CheckGetPlug(), nullptr);
  EXPECT_EQ(ep->GetOutputTopic(), "o");
  EXPECT_EQ(ep->StatusString(), "(nil)");

  // A target registered after the endpoint was configured is found by the next operation.
  ASSERT_EQ(ep->ReloadConf(Conf(R"({"id":"t.later"})")), nullptr);
  EXPECT_FALSE(ep->IsValid());
  ASSERT_EQ(Load(R"({"id":"t.later","type":"cap.dispatch"})").err, "");
  EXPECT_TRUE(ep->IsValid());
}

TEST_F(InnerExTest, TemplatesFillOwnerIdAndSelectFields) {
  auto owner = Load(R"({"id":"p1","type":"test.a"})").obj;  // no IPlugin_GetPlugID
  (void)TheJournal().Take();
  auto ep = Endpoint("t.dispatch");
  ASSERT_EQ(
      ep->ReloadConf(Conf(R"({"templ":"{\"id\":\"$plugid$\",\"k\":2}","jsonfields":"name=id"})")),
      nullptr);
  ep->ConfigOwnerPlug(owner);
  EXPECT_EQ(ep->GetTempl(), R"({"id":"","k":2})");
  EXPECT_EQ(ep->String(), "plug#1(*plg::plgbase::testing::(anonymous namespace)::RecPlug)-InnerEx");

  class Named final : public ostrel::Object, public IPlugin_GetPlugID {
   public:
    std::string GetPlugID() const override { return "p1"; }
  };
  auto named = std::make_shared<Named>();
  ep->ConfigOwnerPlug(named);
  EXPECT_EQ(ep->CreateReportJSON().AsJSONStringEx(false, false), R"({"id":"p1","k":2})");
  ep->SendTaskTopic(nullptr);
  EXPECT_THAT(TheJournal().Take(), ElementsAre(R"(dispatch out endpoint doc:{"name":"p1"} -)"));

  ASSERT_EQ(ep->ReloadConf(Conf(R"({"templ":"not json"})")), nullptr);
  EXPECT_EQ(ep->CreateReportJSON().AsJSONStringEx(false, false), "{}");
}

TEST_F(InnerExTest, AReleasedTargetIsLookedUpAgainById) {
  (void)TakeReceipts();
  ASSERT_EQ(Load(R"({"id":"p","type":"test.receiver"})").err, "");
  auto ep = Endpoint("p");
  ep->DispatchData("", Value(), Value(1), Value());
  ASSERT_EQ(Load(R"({"id":"p","type":"NONE"})").err, "");
  ep->DispatchData("", Value(), Value(2), Value());  // no target now
  ASSERT_EQ(Load(R"({"id":"p","type":"test.receiver"})").err, "");
  ep->DispatchData("", Value(), Value(3), Value());
  std::vector<Receipt> got = TakeReceipts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 1);
  EXPECT_EQ(got[1].seq, 3);
  EXPECT_NE(got[0].serial, got[1].serial);
  EXPECT_FALSE(got[0].closed || got[1].closed);
}

// A producer delivers at full rate while the target is declared again and again: no delivery
// that began after a re-declaration returned reaches the closed object, and none that began
// after a re-declaration and returned before the next "NONE" is lost. A delivery still under
// way at the "NONE" may find no target and is rightly dropped.
TEST_F(InnerExTest, RedeclaringTheTargetUnderLoad) {
  (void)TakeReceipts();
  ASSERT_EQ(Load(R"({"id":"p","type":"test.receiver"})").err, "");
  auto ep = Endpoint("p");
  std::atomic<std::int64_t> started{0};   // the last delivery begun
  std::atomic<std::int64_t> returned{0};  // the last delivery whose DispatchData returned
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) {
      const std::int64_t seq = started.load() + 1;
      started.store(seq);
      ep->DispatchData("", Value(), Value(seq), Value());
      returned.store(seq);
    }
  });
  ASSERT_TRUE(testutil::Eventually([&] { return started.load() > 100; }));
  std::map<int, std::int64_t> settled_when_closed;           // serial -> settled before its close
  std::vector<std::pair<std::int64_t, std::int64_t>> quiet;  // (after a load, before the next)
  std::int64_t settled = 0;
  for (int i = 0; i < 20; i++) {
    const std::int64_t before = returned.load();
    if (i > 0) quiet.emplace_back(settled, before);
    settled_when_closed[ReceiverSerial(FindPluginByID("p"))] = settled;
    ASSERT_EQ(Load(R"({"id":"p","type":"NONE"})").err, "");
    ASSERT_EQ(Load(R"({"id":"p","type":"test.receiver"})").err, "");
    settled = started.load();
    const std::int64_t until = settled + 50;
    ASSERT_TRUE(testutil::Eventually([&] { return started.load() > until; }));
  }
  stop = true;
  producer.join();
  quiet.emplace_back(settled, started.load());
  std::vector<bool> seen(static_cast<std::size_t>(started.load()) + 1);
  for (const Receipt& r : TakeReceipts()) {
    seen[static_cast<std::size_t>(r.seq)] = true;
    if (!r.closed) continue;
    auto it = settled_when_closed.find(r.serial);
    ASSERT_NE(it, settled_when_closed.end());
    // Only deliveries begun before the re-declaration that closed it may still arrive.
    auto next = std::next(it);
    const std::int64_t closed_by = next == settled_when_closed.end() ? settled : next->second;
    EXPECT_LE(r.seq, closed_by) << "delivery reached the closed plug-in #" << r.serial;
  }
  for (const auto& [from, to] : quiet) {
    for (std::int64_t seq = from + 1; seq <= to; seq++) {
      ASSERT_TRUE(seen[static_cast<std::size_t>(seq)]) << "delivery " << seq << " was lost";
    }
  }
}

}  // namespace
}  // namespace plg::plgbase::testing
