// This package's worker pool (posts that wait for room as long as it takes, panics recorded
// by PanicHandler) and due tasks handed to the default group task executor.
#include "goutils/utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "goutils/utils/cron.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/panic.h"
#include "testutil/threads.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;
using ostrel::Args;
using testing_rig::Eventually;

TEST(UtilsTaskPool, APostWaitsForRoomAsLongAsItTakes) {
  testing_rig::WheelTestClock clock;
  auto pool = NewTaskPool(1, clock);  // room for 4 items
  pool->SetWorkMin(0);
  pool->SetWorkMax(1);
  pool->RunMinWorkers();
  testutil::Gate gate;
  std::atomic<int> ran{0};
  auto block = [&](TaskWorker&, const Args&) {
    gate.Wait();
    ran++;
  };
  ASSERT_TRUE(pool->PostTask(block));
  ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == 1; }));
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(pool->PostTask(block));

  std::atomic<int> result{-1};
  std::thread poster([&] { result = pool->PostTask(block) ? 1 : 0; });
  for (int i = 0; i < 30; i++) {  // three seconds on the pool's clock
    clock.Advance(100ms);
    // Real pauses: this poster waits on no clock, so no event tells that it stays; a post
    // that gave up on the clock would return within them.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(result.load(), -1);  // still waiting
  gate.Open();
  poster.join();
  EXPECT_EQ(result.load(), 1);
  ASSERT_TRUE(Eventually([&] { return ran.load() == 6; }));
  pool->Close();
  EXPECT_FALSE(pool->PostTask(block));
}

TEST(UtilsTaskPool, APanicIsRecordedByPanicHandlerAndEndsItsWorker) {
  std::atomic<int> caught{0};
  SetPanicHook([&](const CaughtPanic& p, const ostrel::Args&) {
    if (p.value == "pool task failed") caught++;
    return true;
  });
  auto pool = NewTaskPool(8);
  pool->SetWorkMin(1);
  pool->RunMinWorkers();
  ASSERT_EQ(pool->WorkNum(), 2);
  ASSERT_TRUE(
      pool->PostTask([](TaskWorker&, const Args&) { throw ostrel::Panic("pool task failed"); }));
  ASSERT_TRUE(Eventually([&] { return caught.load() == 1 && pool->WorkNum() == 1; }));
  std::atomic<std::uint64_t> goid{0};
  ASSERT_TRUE(pool->PostTask([&](TaskWorker& w, const Args&) { goid = w.GoID(); }));
  ASSERT_TRUE(Eventually([&] { return goid.load() != 0; }));
  pool->Close();
  SetPanicHook(nullptr);
}

TEST(DefaultGroupTaskHandOff, RunsOfOneIdNeverOverlapAndKeepTheirOrder) {
  testing_rig::WheelRig rig;
  rig.tw->ConfigExecTaskFunc(&Func_ExecTask_GroupSync);
  rig.Start();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 5; i++) {
    rig.tw->AddTaskNextSlot("same-id", [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(2ms);
      inside.fetch_sub(1);
      std::lock_guard g(mu);  // the last touch of the test's state
      order.push_back(i);
    });
  }
  rig.Step();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return order.size() == 5;
  }));
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DefaultGroupTaskHandOff, SchedulesOfOneCronRunOneAfterAnother) {
  testing_rig::WheelTestClock clock(
      ostrel::Time::Date(2024, 3, 5, 10, 20, 6, 0, ostrel::Location::UTC()));
  auto cron = NewCron(clock);  // runs go to the default group task executor
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() > 0; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return cron->Wheel().Ticks() == 1; }));

  std::atomic<int> inside{0};
  std::atomic<int> runs{0};
  std::atomic<bool> overlapped{false};
  auto fn = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(5ms);
    inside.fetch_sub(1);
    runs++;
  };
  ASSERT_EQ(cron->AddScheduleUtc("0", fn).err, nullptr);
  ASSERT_EQ(cron->AddScheduleUtc("0", fn).err, nullptr);
  // On to 10:21:00, when both are due; the cron looks at the clock when each run starts.
  for (int i = 0; i < 4 * 54 && runs.load() < 2; i++) {
    std::uint64_t want = cron->Wheel().Ticks() + 1;
    clock.Advance(250ms);
    ASSERT_TRUE(Eventually([&] { return cron->Wheel().Ticks() >= want; }));
    if (i >= 4 * 53) {
      ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
    }
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(overlapped.load());
  cron->Stop();
}

}  // namespace
}  // namespace goutils::utils
