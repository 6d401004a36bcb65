// The target resolution that InnerEx, InnerOutput and InnerPlug share: a live target stands, a
// released one gives way to the plug-in now declared under the id, or to none.
#include "plg/plgbase/inner_target.h"

#include <gtest/gtest.h>

#include "endpoint_test_util.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase::testing {
namespace {

struct TestHot {
  InnerTarget target;
  std::string plugID;
};

class InnerTargetTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RegisterCapPlugTypes();
    ASSERT_EQ(Load(R"({"id":"p","type":"test.receiver"})").err, "");
  }
  static void Declare(const char* type) {
    ASSERT_EQ(Load(ostrel::Sprintf(R"({"id":"p","type":"%s"})", type)).err, "");
  }
};

TEST_F(InnerTargetTest, AReleasedTargetGivesWayToThePlugInDeclaredAgain) {
  EndpointSnapshot<TestHot> hot(TestHot{InnerTarget(), "p"});
  const ostrel::ObjectRef first = hot.Resolve()->target.obj;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, FindPluginByID("p"));
  EXPECT_EQ(hot.Load()->target.obj, first) << "the found target is kept for the next readers";

  Declare("NONE");  // releases the cached object
  EXPECT_TRUE(hot.Load()->target.Released());
  EXPECT_EQ(hot.Resolve()->target.obj, nullptr) << "a released target is never handed out";
  EXPECT_EQ(hot.Load()->target.obj, nullptr);

  Declare("test.receiver");
  const ostrel::ObjectRef second = hot.Resolve()->target.obj;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(ReceiverSerial(second), ReceiverSerial(FindPluginByID("p")));

  // Released while cached and declared again before the next use: the new one at once.
  Declare("NONE");
  Declare("test.receiver");
  const ostrel::ObjectRef third = hot.Resolve()->target.obj;
  EXPECT_NE(third, second);
  EXPECT_EQ(third, FindPluginByID("p"));
}

TEST_F(InnerTargetTest, WhatStandsAndWhatIsLookedUp) {
  const ostrel::ObjectRef registered = FindPluginByID("p");
  const auto plain = std::make_shared<ostrel::Object>();  // no release flag: always live
  Declare("NONE");
  Declare("test.receiver");
  const ostrel::ObjectRef current = FindPluginByID("p");
  ASSERT_TRUE(MakeInnerTarget(registered).Released());

  struct Case {
    const char* name;
    ostrel::ObjectRef cached;
    std::string id;
    bool replaced;
    ostrel::ObjectRef want;
  };
  for (const Case& c : std::vector<Case>{
           {"live target, other id registered", current, "x", false, current},
           {"target without a release flag", plain, "p", false, plain},
           {"released, id declared again", registered, "p", true, current},
           {"released, id not declared", registered, "missing", true, nullptr},
           {"released, no id", registered, "", true, nullptr},
           {"nothing cached, id declared", nullptr, "p", true, current},
           {"nothing cached, id not declared", nullptr, "missing", false, nullptr},
           {"nothing cached, no id", nullptr, "", false, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<InnerTarget> again = ResolveAgain(MakeInnerTarget(c.cached), c.id);
    EXPECT_EQ(again.has_value(), c.replaced);
    EndpointSnapshot<TestHot> hot(TestHot{MakeInnerTarget(c.cached), c.id});
    const auto before = hot.Load();
    const auto after = hot.Resolve();
    EXPECT_EQ(after->target.obj, c.want);
    EXPECT_EQ(after == before, !c.replaced) << "an unchanged snapshot is not stored again";
  }
}

}  // namespace
}  // namespace plg::plgbase::testing
