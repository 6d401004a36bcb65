// Tests of InnerOutput and of the interval tasks of endpoints on a wheel driven by a manual
// clock, and of the publish queue shared by endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "endpoint_test_util.h"
#include "goutils/utils/wheel_test_clock.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_output.h"
#include "testutil/threads.h"

namespace plg::plgbase::testing {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class InnerOutputTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RegisterCapPlugTypes();
    for (const char* cap : {"dispatch", "send", "centre", "pub", "none"}) {
      ASSERT_EQ(Load(ostrel::Sprintf(R"({"id":"t.%s","type":"cap.%s"})", cap, cap)).err, "");
    }
    (void)TheJournal().Take();
  }
  static SVRef Conf(std::string_view json) { return std::make_shared<SuperValue>(Doc(json)); }
};

TEST_F(InnerOutputTest, DeliveryTable) {
  const auto bytes = ostrel::Bytes::Copy("xyz");
  using Op = std::function<void(InnerOutput&)>;
  const std::map<std::string, Op> ops = {
      {"OutputData", [](InnerOutput& o) { o.OutputData("", Value(5), Value("snd"), Value()); }},
      {"OutputBuffer", [&](InnerOutput& o) { o.OutputBuffer(bytes); }},
      {"OutputBufferEx", [&](InnerOutput& o) { o.OutputBufferEx(bytes, Value("snd"), Value(1)); }},
      {"OutputBufferTag", [&](InnerOutput& o) { o.OutputBufferTag(bytes, Value(1)); }},
      {"SendStatus", [](InnerOutput& o) { o.SendStatus("up"); }},
      {"SendStatusFuncEx false",
       [](InnerOutput& o) {
         o.SendStatusFuncEx([](SuperValue& d) {
           d.SetKeyValue("a", 1);
           return false;
         });
       }},
      {"SendStatusFunc",
       [](InnerOutput& o) { o.SendStatusFunc([](SuperValue& d) { d.SetKeyValue("a", 1); }); }},
  };
  struct Case {
    const char* op;
    const char* target;
    std::vector<std::string> journal;
  } cases[] = {
      {"OutputData", "released", {}},
      {"OutputData", "t.missing", {}},
      {"OutputData", "t.none", {}},
      {"OutputData", "t.dispatch", {"dispatch out snd 5 tg"}},
      {"OutputData", "t.centre", {"centre out snd 5 tg"}},
      {"OutputData", "t.send", {"send out n=1 5"}},
      {"OutputBuffer", "t.dispatch", {"dispatch out endpoint bytes:xyz -"}},
      {"OutputBuffer", "t.send", {"send out n=1 bytes:xyz"}},
      {"OutputBufferEx", "t.dispatch", {}},  // IDispatchData is not tried
      {"OutputBufferEx", "t.centre", {"centre out snd bytes:xyz 1"}},
      {"OutputBufferEx", "t.send", {"send out n=1 bytes:xyz"}},
      {"OutputBufferTag", "t.dispatch", {}},
      {"OutputBufferTag", "t.centre", {"centre out endpoint bytes:xyz 1"}},
      {"SendStatus", "t.dispatch", {"dispatch out endpoint up -"}},
      {"SendStatusFuncEx false", "t.dispatch", {}},
      {"SendStatusFunc", "t.dispatch", {R"(dispatch out endpoint doc:{"a":1} -)"}},
      {"SendStatusFunc", "t.none", {}},
  };
  const std::size_t logged = log_->Lines().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " -> " + c.target);
    const bool released = std::string_view(c.target) == "released";
    auto out = NewInnerOutput();
    ASSERT_EQ(out->ReloadConf(Conf(ostrel::Sprintf(R"({"id":"%s","topic":"out","tag":"tg"})",
                                                   released ? "t.dispatch" : c.target))),
              nullptr);
    if (released) out->Release();
    ops.at(c.op)(*out);
    EXPECT_EQ(TheJournal().Take(), c.journal);
  }
  EXPECT_EQ(log_->Lines().size(), logged) << "InnerOutput never logs";
}

TEST_F(InnerOutputTest, ConfigurationKeepsFieldsAndSearchesEveryTime) {
  auto out = NewInnerOutput();
  ASSERT_EQ(out->ReloadConf(Conf(R"({"id":"t.later","topic":"a","tag":"g"})")), nullptr);
  out->SendStatus("x");
  ASSERT_EQ(Load(R"({"id":"t.later","type":"cap.dispatch"})").err, "");
  (void)TheJournal().Take();
  out->SendStatus("y");  // found by the operation after it was registered
  ASSERT_EQ(out->ReloadConf(Conf(R"({"id":"t.later","topic":"","tag":""})")), nullptr);
  out->OutputData("", Value(1), Value(), Value());
  EXPECT_THAT(TheJournal().Take(), ElementsAre("dispatch a endpoint y -", "dispatch a - 1 g"));
  EXPECT_EQ(out->OutputTopic(), "a");
}

// Ticks of a status task on a wheel whose clock the test moves: the owner's tick, start and
// stop, recorded with the second each ran in.
class IntervalTest : public InnerOutputTest {
 protected:
  void SetUp() override {
    InnerOutputTest::SetUp();
    rig_.Start();
  }
  IntervalHooks Hooks(InnerOutput* out = nullptr) {
    auto mark = [this](const char* what) {
      return [this, what] {
        TheJournal().Add(ostrel::Sprintf("%s@%d", what, rig_.clock.Now().Add(200ms).Unix() % 100));
      };
    };
    IntervalHooks hooks{mark("tick"), mark("start"), mark("stop")};
    if (out != nullptr) {
      hooks.tick = [out] { out->SendStatusFunc(nullptr); };
    }
    return hooks;
  }
  goutils::utils::testing_rig::WheelRig rig_;  // starts at ...00, first tick at ...01
};

TEST_F(IntervalTest, TransitionsOfTheInterval) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> intervals;  // applied 10 s apart
    std::vector<std::string> journal;
  } cases[] = {
      {"0 to 5 ticks on multiples of 5", {5}, {"start@1", "tick@5", "tick@10"}},
      {"5 to 0 stops at once and when the retired task is due",
       {5, 0},
       {"start@1", "tick@5", "tick@10", "stop@11", "stop@15"}},
      {"5 to 10 stops the 5-second task when it is next due",
       {5, 10},
       {"start@1", "tick@5", "tick@10", "stop@15", "tick@20"}},
      {"0 to -1 starts and stops", {-1}, {"start@1", "stop@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.clock.Advance(std::chrono::seconds(100 - rig_.clock.Now().Unix() % 100));
    rig_.Step(11);  // to ...01.1: every task placed from here sees the same seconds
    (void)TheJournal().Take();
    auto out = NewInnerOutput();
    out->SetTimeWheel(rig_.tw.get());
    for (std::int64_t interval : c.intervals) {
      ASSERT_EQ(out->ReloadConf(Conf(ostrel::Sprintf(R"({"interval":%d})", interval)), Hooks()),
                nullptr);
      rig_.Step(100);
    }
    out->Release();
    rig_.Step(100);
    std::vector<std::string> got = TheJournal().Take();
    // After Release a live task runs stop at its next due time; drop that closing stop.
    if (!c.intervals.empty() && c.intervals.back() > 0) {
      ASSERT_FALSE(got.empty());
      EXPECT_THAT(got.back(), ::testing::StartsWith("stop@"));
      got.pop_back();
    }
    EXPECT_EQ(got, c.journal);
  }
}

TEST_F(IntervalTest, StatusDocumentsEveryTenSecondsUntilReleased) {
  class Named final : public ostrel::Object, public IPlugin_GetPlugID {
   public:
    std::string GetPlugID() const override { return "p1"; }
  };
  auto owner = std::make_shared<Named>();
  auto out = NewInnerOutput();
  out->SetTimeWheel(rig_.tw.get());
  out->ConfigOwnerPlug(owner);
  ASSERT_EQ(out->ReloadConf(Conf(R"({"id":"t.dispatch","topic":"st","interval":10,
                                      "templ":"{\"plugid\":\"$plugid$\"}"})"),
                            Hooks(out.get())),
            nullptr);
  rig_.Step(250);  // 25 s
  EXPECT_THAT(TheJournal().Take(),
              ElementsAre("start@1", R"(dispatch st endpoint doc:{"plugid":"p1"} -)",
                          R"(dispatch st endpoint doc:{"plugid":"p1"} -)"));
  out->Release();
  rig_.Step(200);
  EXPECT_THAT(TheJournal().Take(), ElementsAre(::testing::StartsWith("stop@")));
}

TEST_F(InnerOutputTest, EndpointsSharingAPublishQueueKeepItsOrder) {
  auto a = NewInnerEx();
  auto b = NewInnerEx();
  for (auto& ep : {a, b}) {
    ASSERT_EQ(ep->ReloadConf(Conf(R"({"id":"t.pub","pubque":"test.q.order"})")), nullptr);
  }
  for (int i = 0; i < 40; i++) {
    InnerEx& ep = i % 2 ? *b : *a;
    ASSERT_EQ(ep.PubJSON("q", [i](SuperValue& d) { d.SetKeyValue("i", i); }), nullptr);
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    static std::vector<std::string> seen;
    for (std::string& line : TheJournal().Take())
      seen.push_back(std::move(line));
    if (seen.size() < 40) return false;
    for (int i = 0; i < 40; i++) {
      EXPECT_EQ(seen[static_cast<std::size_t>(i)], ostrel::Sprintf(R"(pub q n=0 {"i":%d})", i));
    }
    return true;
  }));
  a->Release();
  EXPECT_EQ(ostrel::ErrText(a->PubJSON("q", nullptr)), "EOF");
  b->Release();
}

}  // namespace
}  // namespace plg::plgbase::testing
