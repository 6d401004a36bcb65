// The time wheel on a manual clock: slot arithmetic, delayed, repeating, aligned and daily
// tasks firing at the right tick, refused intervals, removal and stopped wheels.
#include "goutils/utils/time_wheel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefmt.h"
#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;
using ostrel::Duration;
using ostrel::Time;
using testing_rig::WheelRig;

TEST(TimeWheel, CalcuTWSlotPlacesARecordOnItsTick) {
  struct Case {
    std::int64_t slot_idx;
    Duration d;
    std::int64_t slot, turns;
  };
  const Case cases[] = {
      {0, 0ms, 1, 0},         {0, 50ms, 1, 0},       {7, 100ms, 8, 0},    {7, 250ms, 9, 0},
      {0, 102300ms, 1023, 0}, {5, 102400ms, 5, 0},  // whole turn
      {0, 200000ms, 976, 1},  {1000, 4000ms, 16, 0}, {3, 204800ms, 3, 1}, {1023, 100ms, 0, 0},
  };
  const Time now = Time::Unix(1700000000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    TWSlot got = CalcuTWSlot(c.slot_idx, 1024, now, now.Add(c.d), 100ms);
    EXPECT_EQ(got.slot, c.slot);
    EXPECT_EQ(got.turns, c.turns);
  }
  EXPECT_THROW(CalcuTWSlot(0, 1024, now, now.Add(-1ms), 100ms), ostrel::Panic);
}

TEST(TimeWheel, NextTimeIsTheFirstStepNotBeforeNow) {
  const Time t = Time::Unix(1000, 0);
  EXPECT_EQ(NextTime(t, t, 10s).Unix(), 1010);
  EXPECT_EQ(NextTime(t, t.Add(25s), 10s).Unix(), 1030);
  EXPECT_EQ(NextTime(t, t.Add(30s), 10s).Unix(), 1030);  // now itself when on a step
  EXPECT_EQ(NextTime(t, t.Add(30s + 1ns), 10s).Unix(), 1040);
}

TEST(TimeWheel, DelayedTasksRunOnTheirTick) {
  WheelRig rig;
  rig.Start();
  const Time t0 = rig.clock.Now();
  rig.tw->AddTaskNextSlot("next", rig.Recorder("next"));
  rig.tw->AddTaskNextTime("d2550", rig.Recorder("d2550"), t0.Add(2550ms));
  rig.tw->AddTaskNextTime("turn", rig.Recorder("turn"), t0.Add(102400ms));  // 1024 ticks
  rig.tw->AddTaskNextTime("d2000", rig.Recorder("d2000"), t0.Add(200s));    // 2000 ticks
  EXPECT_EQ(rig.tw->TaskCount(), 4);
  rig.Step(2000);
  EXPECT_EQ(rig.RunsOf("next"), std::vector<Time>{t0.Add(100ms)});
  // Up to one tick before its due time, never after it.
  EXPECT_EQ(rig.RunsOf("d2550"), std::vector<Time>{t0.Add(2500ms)});
  EXPECT_EQ(rig.RunsOf("turn"), std::vector<Time>{t0.Add(102400ms)});
  EXPECT_EQ(rig.RunsOf("d2000"), std::vector<Time>{t0.Add(200s)});
  EXPECT_EQ(rig.tw->TaskCount(), 0);
}

TEST(TimeWheel, ADueTimeInThePastRunsAtTheNextTick) {
  WheelRig rig;
  rig.Start();
  const Time t0 = rig.clock.Now();
  ::testing::internal::CaptureStderr();
  rig.tw->AddTaskNextTime("late", rig.Recorder("late"), t0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, ostrel::Sprintf("[时间轮]插入任务时间(%s)比当前时(%s)间更早, "
                                 "自动往后到下一个时间点触发(%s)\r\n",
                                 DateTimeString3(t0), DateTimeString3(t0),
                                 DateTimeString3(t0.Add(100ms))));
  EXPECT_TRUE(err.find(".1)") != std::string::npos) << err;
  rig.Step();
  EXPECT_EQ(rig.RunsOf("late"), std::vector<Time>{t0.Add(100ms)});
}

TEST(TimeWheel, RepeatingTasksRunEveryIntervalUntilTheyAnswerFalse) {
  WheelRig rig;
  rig.Start();
  const Time t0 = rig.clock.Now();
  std::vector<Time> runs;
  rig.tw->AddTaskAfterInterval("rep", 200ms, 300ms, [&] {
    runs.push_back(rig.clock.Now());
    return runs.size() < 3;
  });
  // Started with a time: the first run at the next start + k * interval.
  std::vector<Time> stepped;
  rig.tw->AddTaskInterval(
      "start",
      [&] {
        stepped.push_back(rig.clock.Now());
        return true;
      },
      1s, t0.Add(-2500ms));
  rig.Step(40);
  // First one tick plus the delay after the add, then every 300 ms; the third answers false.
  EXPECT_EQ(runs, (std::vector<Time>{t0.Add(300ms), t0.Add(600ms), t0.Add(900ms)}));
  ASSERT_GE(stepped.size(), 3u);
  EXPECT_EQ(stepped[0], t0.Add(500ms));
  EXPECT_EQ(stepped[1], t0.Add(1500ms));
  EXPECT_EQ(stepped[2], t0.Add(2500ms));
}

TEST(TimeWheel, FixedIntervalTasksRunOnMultiplesOfTheInterval) {
  // 12:00:07.3 UTC
  WheelRig rig(100ms, Time::Date(2024, 3, 5, 12, 0, 6, 300000000, ostrel::Location::UTC()));
  rig.Start();
  ASSERT_EQ(rig.clock.Now().Second(), 7);
  std::vector<Time> runs;
  ASSERT_NE(rig.tw->AddTaskFixedInterval("fixed", 10s,
                                         [&] {
                                           runs.push_back(rig.clock.Now());
                                           return true;
                                         }),
            0u);
  rig.Step(320);  // to 12:00:39.3
  ASSERT_EQ(runs.size(), 3u);
  const Time ten = Time::Date(2024, 3, 5, 12, 0, 10, 0, ostrel::Location::UTC());
  for (int i = 0; i < 3; i++) {
    Time boundary = ten.Add(i * 10s);
    SCOPED_TRACE(i);
    EXPECT_FALSE(runs[static_cast<std::size_t>(i)].After(boundary));
    EXPECT_TRUE(runs[static_cast<std::size_t>(i)].After(boundary.Add(-200ms)));
  }
}

TEST(TimeWheel, EveryDayTimeRunsFirstAtTheNextOccurrence) {
  // 10:00 UTC once started; the task asks for 02:00, so it first runs tomorrow at 02:00.
  WheelRig rig(5min, Time::Date(2024, 3, 5, 9, 55, 0, 0, ostrel::Location::UTC()));
  rig.Start();
  ASSERT_EQ(rig.clock.Now().Hour(), 10);
  std::vector<Time> runs;
  rig.tw->AddTaskEveryDayTime(
      "daily",
      [&] {
        runs.push_back(rig.clock.Now());
        return true;
      },
      Time::Date(2024, 3, 5, 2, 0, 0, 0, ostrel::Location::UTC()));
  rig.Step(12 * 41);  // 41 hours
  ASSERT_EQ(runs.size(), 2u);
  const Time due = Time::Date(2024, 3, 6, 2, 0, 0, 0, ostrel::Location::UTC());
  for (int i = 0; i < 2; i++) {
    Time at = due.Add(i * 24h);
    EXPECT_FALSE(runs[static_cast<std::size_t>(i)].After(at)) << i;
    EXPECT_TRUE(runs[static_cast<std::size_t>(i)].After(at.Add(-10min))) << i;
  }
}

TEST(TimeWheel, IntervalsBelowTheTickAreRefused) {
  WheelRig rig;
  rig.Start();
  auto keep = [] { return true; };
  struct Case {
    const char* name;
    std::function<std::uint32_t()> add;
    bool accepted;
    const char* message;
  };
  const Case cases[] = {
      {"50ms", [&] { return rig.tw->AddTaskInterval("a", keep, 50ms, Time()); }, false,
       "interval must be > roll time[100ms]\n"},
      {"100ms", [&] { return rig.tw->AddTaskInterval("a", keep, 100ms, Time()); }, true, ""},
      {"after 99ms", [&] { return rig.tw->AddTaskAfterInterval("a", 0s, 99ms, keep); }, false,
       "interval must be > roll time[100ms]\n"},
      {"fixed 500ms", [&] { return rig.tw->AddTaskFixedInterval("a", 500ms, keep); }, false,
       "interval must be > roll time[100ms] and a second\n"},
      {"fixed 1s", [&] { return rig.tw->AddTaskFixedInterval("a", 1s, keep); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::uint32_t handle = c.add();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(handle != 0, c.accepted);
  }
  EXPECT_EQ(rig.tw->TaskCount(), 2);
}

TEST(TimeWheel, RemoveByIDAndByHandle) {
  WheelRig rig;
  rig.Start();
  const Time t0 = rig.clock.Now();
  for (int i = 1; i <= 3; i++)
    rig.tw->AddTaskNextTime("shared", rig.Recorder("shared"), t0.Add(i * 500ms));
  std::uint32_t h1 = rig.tw->AddTaskNextTime(7, rig.Recorder("h1"), t0.Add(500ms));
  std::uint32_t h2 = rig.tw->AddTaskNextTime(7, rig.Recorder("h2"), t0.Add(500ms));
  rig.tw->AddTaskNextTime(7L, rig.Recorder("other kind"), t0.Add(500ms));
  EXPECT_EQ(h2, h1 + 1);

  ostrel::WaitGroup wg;
  wg.Add(1);
  rig.tw->RemoveByID("shared", &wg);
  wg.Wait();
  rig.tw->RemoveByHandleAndWait(h1);
  rig.Step(20);
  EXPECT_TRUE(rig.RunsOf("shared").empty());
  EXPECT_TRUE(rig.RunsOf("h1").empty());
  EXPECT_EQ(rig.RunsOf("h2").size(), 1u);
  EXPECT_EQ(rig.RunsOf("other kind").size(), 1u);
}

TEST(TimeWheel, ARepeatingTaskRemovedDuringItsRunRunsNoMore) {
  WheelRig rig;
  rig.Start();
  int runs = 0;
  rig.tw->AddTaskInterval(
      "self",
      [&] {
        if (++runs == 2) rig.tw->RemoveByID("self");
        return true;
      },
      200ms, Time());
  rig.Step(20);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rig.tw->TaskCount(), 0);
}

TEST(TimeWheel, AddsBeforeTheFirstTickArePlacedWhenServingBegins) {
  WheelRig rig;
  const Time made = rig.clock.Now();
  rig.tw->AddTaskNextTime("early", rig.Recorder("early"), made.Add(1500ms));
  std::uint32_t gone = rig.tw->AddTaskNextSlot("gone", rig.Recorder("gone"));
  rig.tw->RemoveByHandleAndWait(gone);
  rig.Start();  // serving begins one second after `made`
  rig.Step(10);
  // Placed at the first whole second, just before the tick served there.
  ASSERT_EQ(rig.RunsOf("early").size(), 1u);
  Time ran = rig.RunsOf("early")[0];
  EXPECT_FALSE(ran.After(made.Add(1500ms)));
  EXPECT_TRUE(ran.After(made.Add(1300ms)));
  EXPECT_TRUE(rig.RunsOf("gone").empty());
}

TEST(TimeWheel, AStoppedWheelAcceptsNothingAndNeverBlocks) {
  WheelRig rig;
  rig.Start();
  rig.tw->AddTaskNextTime("left", rig.Recorder("left"), rig.clock.Now().Add(1s));
  rig.tw->Stop();
  rig.tw->WaitFor();
  EXPECT_FALSE(rig.tw->Active());
  EXPECT_EQ(rig.tw->AddTaskNextSlot("x", [] {}), 0u);
  EXPECT_EQ(rig.tw->AddTaskInterval(
                "x", [] { return true; }, 1s, Time()),
            0u);
  rig.tw->RemoveByHandleAndWait(12345);
  rig.tw->RemoveByID("left");

  // A wheel that never started stops at once as well.
  auto idle = NewTWEx(100ms, 1024, rig.clock);
  idle->Stop();
  idle->WaitFor();
}

TEST(TimeWheel, AsyncExecutionRunsTasksOffTheWheelThread) {
  WheelRig rig;
  rig.tw->ConfigExecTaskFunc(&Func_ExecTask_ASync);
  rig.Start();
  std::atomic<bool> ran{false};
  std::atomic<std::thread::id> where{};
  rig.tw->AddTaskNextSlot("async", [&] {
    where.store(std::this_thread::get_id());
    ran.store(true);
  });
  rig.Step();
  ASSERT_TRUE(testing_rig::Eventually([&] { return ran.load(); }));
  EXPECT_NE(where.load(), std::this_thread::get_id());
}

TEST(TimeWheel, APanickingTaskEndsOnlyThatRun) {
  WheelRig rig;
  rig.Start();
  int runs = 0;
  rig.tw->AddTaskInterval(
      "boom",
      [&]() -> bool {
        if (++runs == 1) throw ostrel::Panic("task failed");
        return true;
      },
      100ms, Time());
  std::atomic<int> caught{0};
  SetPanicHook([&](const CaughtPanic&, const ostrel::Args&) {
    caught++;
    return true;
  });
  rig.Step(3);
  SetPanicHook(nullptr);
  EXPECT_EQ(caught.load(), 1);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(rig.tw->Active());
}

}  // namespace
}  // namespace goutils::utils
