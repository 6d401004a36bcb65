// Group queues of the worker groups: the queue limit, work slots, the idle mark on a manual
// clock, the slot trace of debug mode and the group's texts.
#include "goutils/utils/multi_group_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "goutils/utils/app_hooks.h"
#include "ostrel/clock.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

using ostrel::Value;

MultiGroupTaskRec TaggedRec(int n) {
  MultiGroupTaskRec rec;
  rec.Args = {Value(n)};
  return rec;
}

class MultiGroupChannelTest : public ::testing::Test {
 protected:
  MultiGroupChannelRef Make(Value id, std::int32_t max_queue = 4096, std::int32_t work_max = 1) {
    return std::make_shared<MultiGroupTaskChannel>(std::move(id), max_queue, work_max, clock_,
                                                   live_);
  }
  ostrel::ManualClock clock_;
  std::atomic<std::int32_t> live_{0};
};

// Functions and records share the group's limit and its order; a function comes back from
// Pop as a record that calls it.
TEST_F(MultiGroupChannelTest, FunctionsAndRecordsShareTheLimitAndTheOrder) {
  auto ch = Make("mix", 3);
  int called = 0;
  ostrel::Closure fn = [&called] { called++; };
  ASSERT_EQ(ch->PushFunc(fn, ""), nullptr);
  MultiGroupTaskRec rec = TaggedRec(1);
  ASSERT_EQ(ch->Push(rec), nullptr);
  ostrel::Closure second = [&called] { called += 10; };
  ASSERT_EQ(ch->PushFunc(second, ""), nullptr);
  ostrel::Closure refused = [] {};
  EXPECT_EQ(ostrel::ErrText(ch->PushFunc(refused, "")), "队列[mix]超过堆积数量[3]！");
  EXPECT_TRUE(refused);  // a refused function stays with the caller
  EXPECT_EQ(ch->QueueSize(), 3);

  std::optional<MultiGroupTaskRec> first = ch->Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetGroupID(), Value("mix"));
  first->CallBack();
  EXPECT_EQ(called, 1);
  std::optional<MultiGroupTaskRec> middle = ch->Pop();
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->Args.at(0), Value(1));
  std::optional<MultiGroupTaskRec> last = ch->Pop();
  ASSERT_TRUE(last);
  last->CallBack();
  EXPECT_EQ(called, 11);
  EXPECT_FALSE(ch->Pop());
  EXPECT_EQ(ch->QueueSize(), 0);
}

TEST_F(MultiGroupChannelTest, RefusesThePushBeyondItsLimitAndTakesOneAfterAPop) {
  auto ch = Make("q", 3);
  for (int i = 0; i < 3; i++) {
    MultiGroupTaskRec rec = TaggedRec(i);
    ASSERT_EQ(ch->Push(rec), nullptr);
    EXPECT_EQ(rec.GetGroupID(), Value("q"));  // moved into the queue with its group
  }
  MultiGroupTaskRec extra = TaggedRec(3);
  EXPECT_EQ(ostrel::ErrText(ch->Push(extra)), "队列[q]超过堆积数量[3]！");
  EXPECT_EQ(extra.Args.at(0), Value(3));  // a refused record stays with the caller
  EXPECT_EQ(ch->PushErrN(), 1);
  EXPECT_TRUE(ch->HasPushFailTask());
  std::optional<MultiGroupTaskRec> first = ch->Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Args.at(0), Value(0));
  EXPECT_EQ(first->GetGroupID(), Value("q"));
  EXPECT_EQ(ch->Push(extra), nullptr);
  EXPECT_EQ(ch->QueueSize(), 3);
  EXPECT_EQ(ch->PushCnt(), 4u);

  auto none = Make(Value(5), 0);
  MultiGroupTaskRec rec;
  EXPECT_EQ(ostrel::ErrText(none->Push(rec)), "队列[5]超过堆积数量[0]！");
}

TEST_F(MultiGroupChannelTest, WorkSlots) {
  struct Case {
    std::int32_t work_max;
    int slots;  // slots given out to 4 takers
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{0, 4}, Case{-3, 1}}) {
    auto ch = Make("w", 10, c.work_max);
    EXPECT_FALSE(ch->TryBeginWork()) << "empty queue";
    MultiGroupTaskRec rec;
    ASSERT_EQ(ch->Push(rec), nullptr);
    int taken = 0;
    for (int i = 0; i < 4; i++)
      taken += ch->TryBeginWork() ? 1 : 0;
    EXPECT_EQ(taken, c.slots) << c.work_max;
    EXPECT_EQ(ch->CurrentWorkCnt(), c.slots);
  }
}

TEST_F(MultiGroupChannelTest, RacingTakersNeverAllFailWhileASlotIsFree) {
  for (int round = 0; round < 50; round++) {
    auto ch = Make("race");
    MultiGroupTaskRec rec;
    ASSERT_EQ(ch->Push(rec), nullptr);
    std::atomic<bool> go{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; i++) {
      takers.emplace_back([&] {
        while (!go.load()) {
        }
        taken += ch->TryBeginWork() ? 1 : 0;
      });
    }
    go = true;
    for (auto& t : takers)
      t.join();
    ASSERT_EQ(taken.load(), 1) << round;
  }
}

TEST_F(MultiGroupChannelTest, MarksForCleanupOnlyWhenIdleLongEnough) {
  auto ch = Make("idle");
  MultiGroupTaskRec rec;
  ASSERT_EQ(ch->Push(rec), nullptr);
  ASSERT_TRUE(ch->TryBeginWork());
  ASSERT_TRUE(ch->Pop());
  clock_.Advance(std::chrono::seconds(500));
  EXPECT_FALSE(ch->TryMarkCleanup(120)) << "a slot is taken";
  EXPECT_TRUE(ch->EndWork());  // last activity: now
  clock_.Advance(std::chrono::seconds(120));
  EXPECT_FALSE(ch->TryMarkCleanup(120)) << "120 s, not more";
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ch->TryMarkCleanup(120));
  EXPECT_FALSE(ch->TryMarkCleanup(120)) << "marked once";
  MultiGroupTaskRec late;
  EXPECT_EQ(ostrel::ErrText(ch->Push(late)), "队列[idle]被标记为不可用,请重新进行压入！");
  EXPECT_EQ(ch->PushErrN(), 1);

  auto busy = Make("queued");
  ASSERT_EQ(busy->Push(rec), nullptr);
  clock_.Advance(std::chrono::seconds(500));
  EXPECT_FALSE(busy->TryMarkCleanup(120)) << "holds a record";
}

TEST_F(MultiGroupChannelTest, IDText) {
  struct Case {
    Value id;
    std::string text;
  };
  const Case cases[] = {
      {Value(), "NIL"},
      {Value(42), "42"},
      {Value::Int64(-7), "-7"},
      {Value(static_cast<std::uint8_t>(200)), "200"},
      {Value(1.5), "1.5"},
      {Value(2e6), "2e+06"},
      {Value(std::string(70, 'a')), std::string(64, 'a')},
      {Value(static_cast<std::uint64_t>(9)), "uint64:9"},
      {Value(true), "bool:true"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Make(c.id)->IDText(), c.text) << ostrel::Sprintf("%v", c.id);
  // Characters, not bytes.
  std::string cjk;
  for (int i = 0; i < 70; i++)
    cjk += "组";
  EXPECT_EQ(Make(Value(cjk))->IDText().size(), 64u * 3);
}

TEST_F(MultiGroupChannelTest, TextsOfAFreshGroup) {
  auto ch = Make("abc");
  EXPECT_EQ(ch->String(),
            R"({"id":"abc","current-work-n":0,"max-allow-work-n":1,"remain":0,"push-err-n":0})");
  EXPECT_EQ(Make(Value(""))->String(),
            R"({"current-work-n":0,"max-allow-work-n":1,"remain":0,"push-err-n":0})");
  EXPECT_EQ(Make(Value("a\"b"), 9, 0)->String(),
            R"({"id":"a\"b","current-work-n":0,"max-allow-work-n":0,"remain":0,"push-err-n":0})");
  std::string created = ostrel::DateTimeString2(clock_.Now());
  EXPECT_EQ(ch->StatusString(), "id: abc\nlast_exec_start_t:  (0 ms)\nlast_activity:" + created +
                                    "\nwork: [0], 0/1(max)\ntask: 0 (remain), 0(push fail)\n"
                                    "tagstr:\n");
  EXPECT_EQ(ch->SimpleStatus(), "work: 0/1(max), task(remain/fail/total):0/0/0, goid:0(0 ms)");
}

TEST_F(MultiGroupChannelTest, BusyDurationCountsOnlyWhileADrainRuns) {
  auto ch = Make("b");
  ch->BeginExec(77);
  clock_.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(ch->IsAbnormal());
  EXPECT_NE(ch->StatusString().find("lastgoid:77\n"), std::string::npos);
  EXPECT_NE(ch->StatusString().find(" (11000 ms)\n"), std::string::npos);
  ch->EndExec();
  clock_.Advance(std::chrono::seconds(100));
  EXPECT_FALSE(ch->IsAbnormal());
  EXPECT_EQ(ch->GetBusyDuration(), ostrel::Duration::zero());
}

TEST_F(MultiGroupChannelTest, DebugModeTracesSlotsAndKeepsCallStacks) {
  DebugMode = 1;
  auto ch = Make("dbg", 1);
  DebugMode = 0;
  MultiGroupTaskRec rec;
  rec.CallStack = "posted here";
  ASSERT_EQ(ch->Push(rec), nullptr);
  MultiGroupTaskRec refused;
  DebugMode = 1;
  EXPECT_NE(ch->Push(refused), nullptr);
  DebugMode = 0;
  EXPECT_FALSE(refused.CallStack.empty());  // the refusing push took the stack
  std::string status = ch->StatusString();
  EXPECT_NE(status.find("\nlast_push_fail_callstack:" + refused.CallStack + "\n"),
            std::string::npos);
  EXPECT_NE(status.find("\nlast_push_callstack:posted here\n"), std::string::npos);

  // An end of work without a slot is reported with the trace and changes nothing else.
  ASSERT_TRUE(ch->TryBeginWork());
  EXPECT_TRUE(ch->EndWork());
  DebugMode = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ch->EndWork());
  std::string err = ::testing::internal::GetCapturedStderr();
  DebugMode = 0;
  EXPECT_EQ(err.rfind("[BUG][dbg]endWork cnt err:-1, (-1), debuginfo \n ", 0), 0u) << err;
  EXPECT_NE(err.find("]tryBeginWork :1 (1)\r\n"), std::string::npos) << err;
  EXPECT_NE(err.find("]endWork : 1 -> 0 (0)\r\n"), std::string::npos) << err;
}

TEST_F(MultiGroupChannelTest, CountsLiveObjects) {
  {
    auto a = Make("a");
    auto b = Make("b");
    EXPECT_EQ(live_.load(), 2);
  }
  EXPECT_EQ(live_.load(), 0);
}

}  // namespace
}  // namespace goutils::utils
