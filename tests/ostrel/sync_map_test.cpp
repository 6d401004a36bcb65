// The concurrent map: single-key operations, get-or-create races, listings and walks that
// change the map, and the text helpers of SyncMap.
#include "ostrel/sync_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

std::vector<std::string> SyncMapTexts(const List& values) {
  std::vector<std::string> out;
  for (const Value& v : values)
    out.push_back(ToString(v));
  return out;
}

bool SyncMapLessText(const Value& a, const Value& b) {
  return ToString(a) < ToString(b);
}

TEST(SyncMap, SingleKeyOperations) {
  SyncMap m;
  EXPECT_EQ(m.Get("a", 5), Value(5));
  EXPECT_FALSE(m.Contain("a"));
  m.Set("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Get("a", 5), Value(2));

  // Keys are equal only with the same kind and contents.
  m.Set(1, "int");
  m.Set(1L, "int64");
  EXPECT_EQ(m.Get(1, nullptr), Value("int"));
  EXPECT_EQ(m.Get(1L, nullptr), Value("int64"));

  auto [v, loaded] = m.LoadOrStore("a", 9);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, Value(2));
  std::tie(v, loaded) = m.LoadOrStore("b", 9);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(v, Value(9));

  EXPECT_TRUE(m.RemoveEx("b"));
  EXPECT_FALSE(m.RemoveEx("b"));
  auto [old, had] = m.RemoveAndGet("a");
  EXPECT_TRUE(had);
  EXPECT_EQ(old, Value(2));
  std::tie(old, had) = m.RemoveAndGet("a");
  EXPECT_FALSE(had);
  EXPECT_TRUE(old.IsNull());
  m.Remove("missing");
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(SyncMapLength(m), 2);
  m.Clear();
  EXPECT_EQ(m.Count(), 0);
}

TEST(SyncMap, LoadOrStoreFunc2) {
  SyncMap m;
  m.Set("k", "stored");
  int built = 0;
  int hooked = 0;
  auto factory = [&] { return Value(++built); };
  auto hook = [&](const Value&) { ++hooked; };

  auto [v, loaded] = m.LoadOrStoreFunc2("k", factory, hook);
  EXPECT_EQ(v, Value("stored"));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(built, 0);

  std::tie(v, loaded) = m.LoadOrStoreFunc2("new", factory, hook);
  EXPECT_EQ(v, Value(1));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(hooked, 0);

  // Another caller stores while the factory runs: its value wins, ours goes to the hook.
  Value dropped;
  std::tie(v, loaded) = m.LoadOrStoreFunc2(
      "race",
      [&] {
        m.Set("race", "other");
        return Value("mine");
      },
      [&](const Value& lost) { dropped = lost; });
  EXPECT_EQ(v, Value("other"));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(dropped, Value("mine"));

  EXPECT_EQ(m.LoadOrStoreFunc("k", factory), Value("stored"));
}

TEST(SyncMap, RacingCreatorsAllGetTheStoredValue) {
  ConcurrentMap<std::string, std::shared_ptr<int>> m;
  std::atomic<int> dropped{0};
  std::vector<std::shared_ptr<int>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      got[i] = m.LoadOrStoreFunc(
          "key", [i] { return std::make_shared<int>(i); },
          [&](const std::shared_ptr<int>&) { ++dropped; });
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& p : got)
    EXPECT_EQ(p, got[0]);
  EXPECT_EQ(m.Get("key", nullptr), got[0]);
  EXPECT_LE(dropped.load(), 7);
}

TEST(SyncMap, WalkCallbacksMayChangeTheMap) {
  SyncMap m;
  for (int i = 0; i < 100; ++i)
    m.Set(i, i);
  int visited = 0;
  // The walk may or may not meet the keys it adds; each original key is met exactly once.
  m.Range([&](const Value& k, const Value&) {
    if (k.kind() != Kind::Int) return true;
    m.Remove(k);
    m.Set(Value::Int64(k.AsInt()), "moved");
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 100);
  EXPECT_EQ(m.Count(), 100);
  EXPECT_EQ(m.CountFunc([](const Value& k, const Value&) { return k.kind() == Kind::Int64; }), 100);

  int seen = 0;
  m.Range([&](const Value&, const Value&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);

  m.ListRangeV2(nullptr, nullptr, [&](const Value& k, const Value&) {
    m.Remove(k);
    return true;
  });
  EXPECT_EQ(m.Count(), 0);
}

TEST(SyncMap, Listings) {
  SyncMap m;
  EXPECT_TRUE(m.ListSorted([](const Value&, const Value&) -> bool {
                 ADD_FAILURE() << "less called on an empty map";
                 return false;
               }).empty());
  EXPECT_TRUE(m.PickFirst(nullptr, nullptr).IsNull());

  m.Set("c", 3);
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("d", 4);
  EXPECT_EQ(SyncMapTexts(m.ListSorted(SyncMapLessText)),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(m.List().size(), 4u);
  auto odd = [](const Value&, const Value& v) { return v.AsInt() % 2 == 1; };
  EXPECT_EQ(SyncMapTexts(m.ListEx(odd, SyncMapLessText)), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(m.PickFirst(odd, [](const Value& a, const Value& b) { return SyncMapLessText(b, a); }),
            Value(3));
  EXPECT_TRUE(m.PickFirst([](const Value&, const Value&) { return false; }, nullptr).IsNull());

  auto byKeyDesc = [](const Value& k1, const Value&, const Value& k2, const Value&) {
    return k1.AsString() > k2.AsString();
  };
  std::vector<std::string> keys;
  auto collect = [&](const Value& k, const Value&) {
    keys.push_back(k.AsString());
    return keys.size() < 3;
  };
  m.ListRangeV2(nullptr, byKeyDesc, collect);
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "c", "b"}));

  // (1, 1) is ListRangeV2; (0, 0) ignores the filter; (1, 0) applies it during the walk.
  keys.clear();
  m.ListRangeV3(1, 1, odd, byKeyDesc, collect);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a"}));
  int all = 0;
  int accepted = 0;
  auto reject = [](const Value&, const Value&) { return false; };
  m.ListRangeV3(0, 0, reject, nullptr, [&](const Value&, const Value&) { return ++all > 0; });
  m.ListRangeV3(1, 0, odd, nullptr, [&](const Value&, const Value& v) {
    EXPECT_EQ(v.AsInt() % 2, 1);
    return ++accepted > 0;
  });
  EXPECT_EQ(all, 4);
  EXPECT_EQ(accepted, 2);
}

TEST(SyncMap, ValAsString) {
  SyncMap m;
  EXPECT_EQ(m.ValAsString(",", nullptr, nullptr), "");
  m.Set("x", 7);
  EXPECT_EQ(m.ValAsString(",", nullptr, nullptr), "");
  m.Set("y", "a");
  EXPECT_EQ(m.ValAsString(",", nullptr, nullptr), "a");
  m.Set("z", "b");
  EXPECT_EQ(m.ValAsString2(",", nullptr, 0), "a,b");
  EXPECT_EQ(m.ValAsString2(",", nullptr, 1), "b,a");
  m.Set(3, "c");
  EXPECT_EQ(m.ValAsString2(
                ", ", [](const Value& k, const Value&) { return k != Value("y"); }, 1),
            "c, b");
}

TEST(SyncMap, TypedReads) {
  SyncMap m;
  m.Set("f", "2.5");
  m.Set("u", 7u);
  m.Set("n", nullptr);
  EXPECT_EQ(m.AsInt32("f", -1), 3);
  EXPECT_EQ(m.AsInt32("u", -1), 7);
  EXPECT_EQ(m.AsInt32("absent", -1), -1);
  EXPECT_EQ(m.AsInt32("n", -1), 0);  // a stored null is converted, not defaulted
  EXPECT_EQ(m.AsString("f", "d"), "2.5");
  EXPECT_EQ(m.AsString("u", "d"), "d");
  EXPECT_EQ(m.AsString("absent", "d"), "d");
}

TEST(SyncMap, BatchSetFromStr) {
  SyncMap m;
  m.BatchSetFromStr("a=1;b=x=y;c;a=2");
  EXPECT_EQ(m.Get("a", nullptr), Value("2"));
  EXPECT_EQ(m.Get("b", nullptr), Value("x=y"));
  EXPECT_EQ(m.Get("c", nullptr), Value(""));
  EXPECT_EQ(m.Count(), 3);
  m.BatchSetFromStr("d= 4 ;");
  EXPECT_EQ(m.Get("d", nullptr), Value(" 4 "));
  EXPECT_EQ(m.Get("", nullptr), Value(""));

  SyncMap empty;
  empty.BatchSetFromStr("");
  EXPECT_EQ(empty.Count(), 1);
  EXPECT_TRUE(empty.Contain(""));
}

TEST(SyncMap, ConcurrentUse) {
  ConcurrentMap<int, int> m;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      m.Range([](int k, int v) { return k == v; });
      (void)m.ListEx(nullptr, [](int a, int b) { return a < b; });
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int k = (i * 4 + t) % 256;
        m.Set(k, k);
        m.LoadOrStore(k + 256, k + 256);
        if (i % 3 == 0) m.Remove(k);
      }
    });
  }
  for (auto& w : writers)
    w.join();
  stop = true;
  walker.join();
  m.Range([](int k, int v) {
    EXPECT_EQ(k, v);
    return true;
  });
  EXPECT_EQ(m.CountFunc([](int k, int) { return k >= 256; }), 256);
}

// A caller's order that is not a strict weak order ("<=", or one that says every pair is
// ordered) must not make the sort leave its range: the listings sort stably.
TEST(SyncMap, ListingsTolerateAnOrderThatIsNotStrictWeak) {
  ConcurrentMap<int, int> m;
  for (int i = 0; i < 300; ++i)
    m.Set(i, i % 3);
  for (const auto& less : std::vector<std::function<bool(const int&, const int&)>>{
           [](const int&a, const int&b) { return a <= b; },
           [](const int&, const int&) { return true; }}) {
    std::vector<int> out = m.ListEx(nullptr, less);
    ASSERT_EQ(out.size(), 300u);
    int sum = 0;
    for (int v : out)
      sum += v;
    EXPECT_EQ(sum, 300);  // each of 0, 1, 2 a hundred times, nothing read from outside
    int visited = 0;
    m.ListRangeV2(
        nullptr, [&](const int&, const int& a, const int&, const int& b) { return less(a, b); },
        [&](const int& k, const int& v) {
          EXPECT_EQ(v, k % 3);
          visited++;
          return true;
        });
    EXPECT_EQ(visited, 300);
  }
}

}  // namespace
}  // namespace ostrel
