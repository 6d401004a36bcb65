// Tests of the plug-in registry: lookups, the release sweep, the live count, dispatching to
// a plug-in, and loads of the same ids from many threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "host_test_util.h"
#include "ostrel/closer.h"
#include "ostrel/format.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase::testing {
namespace {

using ostrel::Value;

class RegistryTest : public HostTest {};

class DispatchOnly final : public ostrel::Object, public IDispatchData {
 public:
  ostrel::Error DispatchData(std::string_view topic, const Value& sender, const Value& data,
                             const Value& tag) override {
    seen = ostrel::Sprintf("dispatch %s %v %v %v", topic, sender, data, tag);
    return ostrel::NewError("dispatch error");
  }
  std::string seen;
};

class SendOnly final : public ostrel::Object, public ISendKVs, public ostrel::Stringer {
 public:
  ostrel::Error SendKVs(std::string_view topic, std::span<const Value> values) override {
    seen = ostrel::Sprintf("send %s n=%d %v", topic, static_cast<int>(values.size()), values[0]);
    return nullptr;
  }
  std::string String() const override { return "send-only"; }
  std::string seen;
};

class Neither final : public ostrel::Object, public ostrel::Stringer {
 public:
  std::string String() const override { return "neither"; }
};

TEST_F(RegistryTest, TryDispatchDataTriesDispatchThenSendKVs) {
  auto dispatch = std::make_shared<DispatchOnly>();
  EXPECT_EQ(ostrel::ErrText(TryDispatchData(dispatch, "t", Value("s"), Value(7), Value("g"))),
            "dispatch error");
  EXPECT_EQ(dispatch->seen, "dispatch t s 7 g");

  auto send = std::make_shared<SendOnly>();
  EXPECT_EQ(TryDispatchData(send, "t", Value("s"), Value(7), Value("g")), nullptr);
  EXPECT_EQ(send->seen, "send t n=1 7");

  EXPECT_EQ(ostrel::ErrText(
                TryDispatchData(std::make_shared<Neither>(), "t", Value(), Value(1), Value())),
            "neither不支持分发接口");
}

TEST_F(RegistryTest, DeferPlugsReleasesEveryObjectAndRemovesEveryHolder) {
  ASSERT_EQ(Load(R"({"id":"a","type":"test.a"})").err, "");
  ASSERT_EQ(Load(R"({"id":"b","type":"test.notify"})").err, "");
  ASSERT_EQ(Load(R"({"id":"c","type":"test.fail"})").err, "no can do");  // objectless holder
  ASSERT_TRUE(PlugsGroup().Contain(Value("c")));
  (void)TheJournal().Take();

  DeferPlugs();
  std::vector<std::string> journal = TheJournal().Take();
  std::sort(journal.begin(), journal.end());
  EXPECT_THAT(journal, ::testing::ElementsAre("close#1", "notify#2 1 holder=b conf=-",
                                              "plug/beforeRelease a #1", "plug/beforeRelease b #2",
                                              "plug/release a #1", "plug/release b #2"));
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_FALSE(PlugsGroup().Contain(Value(id))) << id;
    EXPECT_EQ(FindPluginByID(id), nullptr) << id;
  }
}

TEST_F(RegistryTest, ClosePlugObjectKeepsTheHolderAndItsObject) {
  ASSERT_EQ(Load(R"({"id":"a","type":"test.a"})").err, "");
  (void)TheJournal().Take();
  auto [v, ok] = PlugsGroup().Load(Value("a"));
  ASSERT_TRUE(ok);
  ClosePlugObject(*v.As<PlugHolder>());
  EXPECT_THAT(TheJournal().Take(),
              ::testing::ElementsAre("plug/beforeRelease a #1", "close#1", "plug/release a #1"));
  EXPECT_EQ(SerialOf(FindPluginByID("a")), 1);
}

TEST_F(RegistryTest, LiveCountFallsWhenTheObjectIsDestroyedNotWhenReleased) {
  const std::int32_t before = GetPlgAliveObjectCnt();
  ASSERT_EQ(Load(R"({"id":"a","type":"test.a"})").err, "");
  ASSERT_EQ(Load(R"({"id":"b","type":"test.a"})").err, "");
  EXPECT_EQ(GetPlgAliveObjectCnt(), before + 2);

  ostrel::ObjectRef kept = FindPluginByID("a");
  ASSERT_EQ(Load(R"({"id":"a","type":"NONE"})").err, "");
  ASSERT_EQ(Load(R"({"id":"b","type":"NONE"})").err, "");
  EXPECT_EQ(GetPlgAliveObjectCnt(), before + 1);  // "a" is released but still referenced
  kept.reset();
  EXPECT_EQ(GetPlgAliveObjectCnt(), before);
}

// Eight threads declare the same ids with alternating types: each id ends with exactly one
// live object, and every object it replaced was closed exactly once.
TEST_F(RegistryTest, ConcurrentRedeclarationsKeepOneObjectPerId) {
  constexpr int kThreads = 8;
  constexpr int kIds = 4;
  constexpr int kLoads = 300;
  const std::int32_t before = GetPlgAliveObjectCnt();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLoads; i++) {
        const int id = (t + i) % kIds;
        const char* type = ((i / kIds + t) % 2) ? "test.a" : "test.b";
        PlugLoadResult res = PlgCheckReloadFromJSONStr(
            ostrel::Sprintf(R"({"id":"s%d","type":"%s","changedlst":0})", id, type));
        EXPECT_EQ(res.err, nullptr);
        EXPECT_NE(res.obj, nullptr);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (int id = 0; id < kIds; id++) {
        if (auto obj = FindPluginByID(ostrel::Sprintf("s%d", id))) {
          EXPECT_GT(SerialOf(obj), 0);
        }
      }
    }
  });
  for (auto& th : threads)
    th.join();
  done = true;
  reader.join();

  std::set<int> live;
  for (int id = 0; id < kIds; id++) {
    ostrel::ObjectRef obj = FindPluginByID(ostrel::Sprintf("s%d", id));
    ASSERT_NE(obj, nullptr);
    live.insert(SerialOf(obj));
  }
  EXPECT_EQ(live.size(), static_cast<std::size_t>(kIds));
  EXPECT_EQ(GetPlgAliveObjectCnt(), before + kIds);
  int created = 0;
  for (const std::string& line : TheJournal().Take())
    created += line.starts_with("new ");
  ASSERT_GT(created, kIds);
  for (int serial = 1; serial <= created; serial++) {
    EXPECT_EQ(CloseCount(serial), live.contains(serial) ? 0 : 1) << "plug#" << serial;
  }
}

}  // namespace
}  // namespace plg::plgbase::testing
