// Tests of InnerPlug: each service operation against a released reference, a missing
// target, a target without the capability and one with it, and released targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "endpoint_test_util.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase::testing {
namespace {

using ostrel::Value;

class InnerPlugTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RegisterCapPlugTypes();
    for (const char* cap : {"dispatch", "service", "none", "map", "subscribe"}) {
      ASSERT_EQ(Load(ostrel::Sprintf(R"({"id":"t.%s","type":"cap.%s"})", cap, cap)).err, "");
    }
    (void)TheJournal().Take();
  }
};

std::string Text(const ostrel::Error& err) {
  return err ? "error:" + err->Error() : "ok";
}
std::string Text(const Value& v) {
  return v.kind() == ostrel::Kind::Error ? "error value:" + ostrel::ErrText(v.AsError())
                                         : ValueText(v);
}
template <class T>
std::string Text(const ostrel::Result<T>& r) {
  return r.err ? Text(r.err) : Text(Value(r.value));
}
std::string Text(const std::pair<Value, bool>& r) {
  return ValueText(r.first) + (r.second ? " true" : " false");
}

TEST_F(InnerPlugTest, ServiceTable) {
  auto noop = [](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
    return true;
  };
  using Op = std::function<std::string(InnerPlug&)>;
  const std::map<std::string, Op> ops = {
      {"DispatchData",
       [](InnerPlug& p) { return Text(p.DispatchData("t", Value(), Value(1), Value())); }},
      {"SubscribeEx", [&](InnerPlug& p) { return Text(p.SubscribeEx("t", Value("me"), noop)); }},
      {"DoRequest", [](InnerPlug& p) { return Text(p.DoRequest({Value(1)})); }},
      {"PickOne", [](InnerPlug& p) { return Text(p.PickOne({})); }},
      {"GradeOne",
       [](InnerPlug& p) { return std::string(p.GradeOne(Value("i"), 3, {}) ? "true" : "false"); }},
      {"CreateMutex",
       [](InnerPlug& p) { return Text(p.CreateMutex("m", std::chrono::seconds(1))); }},
      {"LoadOrStore", [](InnerPlug& p) { return Text(p.LoadOrStore(Value("k"), Value("v"))); }},
      {"LoadOrStoreDefault",
       [](InnerPlug& p) {
         return Text(p.LoadOrStoreDefault(Value("k"), Value("v"), Value("def")));
       }},
      {"SetMapValue", [](InnerPlug& p) { return Text(p.SetMapValue("k", Value(1))); }},
  };
  struct Case {
    const char* op;
    const char* target;
    const char* want;
  } cases[] = {
      {"DispatchData", "released", "error:已经被释放"},
      {"DispatchData", "t.missing", "error:找不到内置插件[t.missing]"},
      {"DispatchData", "t.none", "error:nonecap不支持分发接口"},
      {"DispatchData", "t.dispatch", "ok"},
      {"SubscribeEx", "released", "error:当前插件已经被释放"},
      {"SubscribeEx", "t.missing", "error:[t.missing]找不到对应的插件进行订阅"},
      {"SubscribeEx", "t.none", "error:[t.none]插件[nonecap]不能进行阅"},
      {"SubscribeEx", "t.subscribe", "t"},
      {"DoRequest", "released", "answer 1"},  // found again by id after Release
      {"DoRequest", "t.missing", "error value:内置插件不存在"},
      {"DoRequest", "t.none", "error value:内置插件不支持IRequestIntf接口"},
      {"DoRequest", "t.service", "answer 1"},
      {"PickOne", "t.missing", "-"},
      {"PickOne", "t.none", "nonecap"},
      {"PickOne", "t.service", "picked"},
      {"GradeOne", "t.none", "false"},
      {"GradeOne", "t.service", "true"},
      {"CreateMutex", "released", "error:当前插件已经被释放"},
      {"CreateMutex", "t.missing", "error:[t.missing]插件[<nil>]不支持IMutexOpera"},
      {"CreateMutex", "t.none", "error:[t.none]插件[nonecap]不支持IMutexOpera"},
      {"CreateMutex", "t.service", "m"},
      {"LoadOrStore", "t.none", "- false"},
      {"LoadOrStore", "t.service", "stored true"},
      {"LoadOrStoreDefault", "t.none", "def"},
      {"LoadOrStoreDefault", "t.service", "stored"},
      {"SetMapValue", "released", "error:插件已经释放!"},
      {"SetMapValue", "t.missing", "error:插件不存在"},
      {"SetMapValue", "t.none", "error:插件[t.none]不支持IPlgMap接口"},
      {"SetMapValue", "t.map", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " -> " + c.target);
    const bool released = std::string_view(c.target) == "released";
    InnerPlug ref;
    ref.ConfigInnerPlugId(released ? "t.service" : c.target);
    if (released) ref.Release();
    EXPECT_EQ(ops.at(c.op)(ref), c.want);
  }
}

TEST_F(InnerPlugTest, ConfigurationAndReleasedTargets) {
  InnerPlug ref;
  auto conf = [](std::string_view json) {
    return std::make_shared<myproj::wrapper::SuperValue>(Doc(json));
  };
  EXPECT_FALSE(ref.ReloadConf(conf(R"("t.late")")));
  EXPECT_EQ(ref.String(), "[t.late]NULL");
  EXPECT_FALSE(ref.IsValid());
  ASSERT_EQ(Load(R"({"id":"t.late","type":"test.receiver"})").err, "");
  ostrel::ObjectRef first = ref.CheckGetPlug();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(ref.ReloadConf(conf(R"({"id":""})")));  // an empty id keeps the target
  EXPECT_EQ(ref.GetPlg(), first);

  // The cached target answers that it was released: the object now registered replaces it.
  ASSERT_EQ(Load(R"({"id":"t.late","type":"NONE"})").err, "");
  EXPECT_EQ(ref.CheckGetPlug(), nullptr);
  ASSERT_EQ(Load(R"({"id":"t.late","type":"test.receiver"})").err, "");
  ostrel::ObjectRef second = ref.CheckGetPlug();
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(ref.String(), "[t.late]t.late");  // the plug-in base prints its id

  EXPECT_FALSE(ref.ReloadConf(nullptr));  // no document clears id and target
  EXPECT_EQ(ref.GetInnerPlugID(), "");
  EXPECT_EQ(ref.GetPlg(), nullptr);
}

}  // namespace
}  // namespace plg::plgbase::testing
