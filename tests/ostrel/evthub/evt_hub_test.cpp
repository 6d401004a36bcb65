// Event hub: nodes by name with counts, handlers in order, Execute with a limit, removal of
// handlers, and handler ids from one process-wide counter.
#include "ostrel/evthub/evt_hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::evthub {
namespace {

TEST(EvtHub, NodesByNameWithCounts) {
  EvtHub hub;
  EXPECT_EQ(hub.CheckGetEvtNode("n", false), nullptr);  // nothing made
  EXPECT_FALSE(hub.ReleasesEvtNode("n"));
  EvtNodeRef a = hub.CheckGetEvtNode("n", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetId(), "n");
  EvtNodeRef b = hub.CheckGetEvtNode("n", false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->RefCnt(), 2);
  a->Add2Evt([](const Args&) { return true; });
  EXPECT_FALSE(hub.ReleasesEvtNode("n"));
  EXPECT_TRUE(hub.ReleasesEvtNode("n"));
  EXPECT_EQ(a->Execute(0), 1);  // a removed node keeps its handlers
  EXPECT_EQ(hub.CheckGetEvtNode("n", false), nullptr);
  EvtNodeRef c = hub.CheckGetEvtNode("n", true);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->Execute(0), 0);
}

TEST(EvtNode, ExecuteInOrderUpToMax) {
  EvtNode node("evt");
  std::vector<std::string> calls;
  auto handler = [&](std::string name, bool handled) {
    return [&calls, name, handled](const Args& args) {
      calls.push_back(name + ToString(args.at(0)));
      return handled;
    };
  };
  std::int32_t a = node.Add2Evt(handler("a", true));
  std::int32_t f = node.Add2Evt(handler("f", false));
  std::int32_t b = node.Add2Evt(handler("b", true));
  std::int32_t c = node.Add2Evt(handler("c", true));
  EXPECT_EQ(f, a + 1);  // ids come from one counter
  EXPECT_EQ(c, b + 1);

  EXPECT_EQ(node.Execute(2, {Value(1)}), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "f1", "b1"}));
  calls.clear();
  EXPECT_EQ(node.Execute(0, {Value(2)}), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "f2", "b2", "c2"}));

  EXPECT_TRUE(node.RemoveEvt(b));
  EXPECT_FALSE(node.RemoveEvt(b));
  calls.clear();
  EXPECT_EQ(node.Execute(0, {Value(3)}), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a3", "f3", "c3"}));
}

TEST(EvtNode, ExecuteRunsTheListCurrentWhenItStarted) {
  EvtNode node("evt");
  int late = 0;
  node.Add2Evt([&](const Args&) {
    node.Add2Evt([&](const Args&) { return ++late > 0; });
    return true;
  });
  EXPECT_EQ(node.Execute(0), 1);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(node.Execute(0), 2);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace ostrel::evthub
