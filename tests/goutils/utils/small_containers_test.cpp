// SafeList, Dispatch, GSyncMap and the any-to-any SyncMap of this package.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "goutils/utils/dispatch.h"
#include "goutils/utils/safe_list.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/format.h"

namespace goutils::utils {
namespace {

using ostrel::Args;
using ostrel::Value;

TEST(SafeList, AddRemoveAndWalk) {
  auto list = NewSafeList();
  list->Add("a");
  list->Add(1);
  list->Add("a");
  EXPECT_FALSE(list->AddIfNoExists("a"));
  EXPECT_FALSE(list->AddIfNoExists(1));
  EXPECT_TRUE(list->AddIfNoExists(1L));  // another kind is another value
  EXPECT_EQ(list->Count(), 4);

  EXPECT_TRUE(list->Remove("a"));
  std::vector<Value> order;
  list->ForEach([&](const Value& v) { order.push_back(v); });
  EXPECT_EQ(order, (std::vector<Value>{1, "a", 1L}));
  EXPECT_TRUE(list->Exists("a"));
  EXPECT_TRUE(list->Remove("a"));
  EXPECT_FALSE(list->Remove("a"));
  EXPECT_FALSE(list->Exists("a"));

  // The walk runs on a copy: the callback may change the list and does not see the change.
  int seen = 0;
  list->Range([&](const Value& v) {
    list->Add(v);
    return ++seen < 10;
  });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(list->Count(), 4);
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}

TEST(Dispatch, CallsEachListenerOnce) {
  auto d = NewDispatch("");
  EXPECT_EQ(d->DispatchAll(nullptr, {}), 0);

  std::vector<std::string> calls;
  auto listener = [&](std::string name) {
    return [&calls, name](const Value& sender, const Args& args) {
      EXPECT_EQ(sender, Value("req"));
      EXPECT_EQ(args, (Args{1, "x"}));
      calls.push_back(name);
    };
  };
  d->AddListener("a", listener("a"));
  d->AddListener("b", listener("b"));
  d->AddListener(3, listener("c"));
  d->AddListener("a", listener("a2"));
  EXPECT_EQ(d->Count(), 3);
  EXPECT_EQ(d->DispatchAll("req", {1, "x"}), 3);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b", "c"}));

  // A listener may remove listeners while the dispatch runs.
  d->AddListener("remover", [&](const Value&, const Args&) {
    d->RemoveListener("remover");
    d->AddListener("late", [](const Value&, const Args&) {});
  });
  EXPECT_GE(d->DispatchAll("req", {1, "x"}), 4);
  EXPECT_FALSE(d->RemoveListener("remover"));
  EXPECT_TRUE(d->RemoveListener("late"));
}

TEST(GSyncMap, OneGroupPerKey) {
  GSyncMap groups;
  auto g = groups.CheckGetGroup("plugs");
  EXPECT_EQ(groups.CheckGetGroup("plugs"), g);
  EXPECT_NE(groups.CheckGetGroup("other"), g);

  std::vector<std::shared_ptr<GSyncMapGroup>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = groups.CheckGetGroup("new"); });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& p : got)
    EXPECT_EQ(p, got[0]);
}

// Matches searches that are a prefix of its name.
class SearchNamed : public ostrel::Object, public ISearchVal, public ostrel::Stringer {
 public:
  explicit SearchNamed(std::string name) : name(std::move(name)) {}
  bool SearchVal(const Value& v) const override {
    return v.kind() == ostrel::Kind::String && name.rfind(v.AsString(), 0) == 0;
  }
  std::string String() const override { return name; }
  const std::string name;
};

TEST(GSyncMapGroup, FilterAndSort) {
  GSyncMapGroup g;
  EXPECT_TRUE(g.FilterAndSort(nullptr).empty());
  g.Set(1, std::make_shared<SearchNamed>("beta"));
  g.Set(2, std::make_shared<SearchNamed>("alpha"));
  g.Set(3, std::make_shared<SearchNamed>("alpine"));
  g.Set(4, "zeta");  // no search capability: always kept

  auto names = [](const ostrel::List& list) {
    std::vector<std::string> out;
    for (const Value& v : list)
      out.push_back(ostrel::ToString(v));
    return out;
  };
  EXPECT_EQ(names(g.FilterAndSort(nullptr)),
            (std::vector<std::string>{"alpha", "alpine", "beta", "zeta"}));
  EXPECT_EQ(names(g.FilterAndSort("alp")), (std::vector<std::string>{"alpha", "alpine", "zeta"}));

  std::vector<std::string> visited;
  g.FilterAndSortRange("", [&](int i, const Value& v) {
    visited.push_back(std::to_string(i) + ostrel::ToString(v));
    return i < 1;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"0alpha", "1alpine"}));

  // Mixed kinds need not order consistently; sorting them must still be safe.
  GSyncMapGroup mixed;
  for (int i = 0; i < 200; ++i) {
    mixed.Set(i, i % 3 == 0 ? Value(std::to_string(i)) : i % 3 == 1 ? Value(i) : Value(i * 0.5));
  }
  EXPECT_EQ(mixed.FilterAndSort(nullptr).size(), 200u);
}

TEST(GoutilsSyncMap, LoadStoreDelete) {
  SyncMap m;
  EXPECT_FALSE(m.Load("k").second);
  auto [v, loaded] = m.LoadOrStore("k", 1);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(m.Load("k"), std::make_pair(Value(1), true));
  std::tie(v, loaded) = m.LoadOrStore("k", 2);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, Value(1));
  EXPECT_EQ(m.LoadAndDelete("k"), std::make_pair(Value(1), true));
  EXPECT_FALSE(m.LoadAndDelete("k").second);
  std::tie(v, loaded) = m.LoadOrStore("k", 3);
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(m.Remove("k"));
  EXPECT_FALSE(m.Remove("k"));
}

}  // namespace
}  // namespace goutils::utils
