// Queue tasks and polling workers: the three callback modes, refused pushes, growth and
// shrinking of workers on a manual clock, status texts, bounds, and panics in work functions.
#include "goutils/utils/queue_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "goutils/utils/panic_handler.h"
#include "goutils/utils/wheel_test_clock.h"
#include "goutils/utils/workers.h"
#include "ostrel/panic.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;
using ostrel::Args;
using ostrel::Value;
using testing_rig::Eventually;
using testing_rig::WheelTestClock;

// Moves the clock a step at a time until cond holds. The bound is real time: on a crowded
// machine the workers may sleep through many steps before they run.
template <class Cond>
bool AdvanceUntil(WheelTestClock& clock, ostrel::Duration step, Cond cond) {
  return Eventually([&] {
    if (cond()) return true;
    clock.Advance(step);
    return false;
  });
}

// Lets `steps` steps of clock time pass.
void AdvanceFor(WheelTestClock& clock, ostrel::Duration step, int steps) {
  for (int i = 0; i < steps; i++) {
    clock.Advance(step);
    std::this_thread::sleep_for(200us);
  }
}

TEST(QueueTask, TaskAndWorkerCallbacksServeEveryItemInOrder) {
  auto task = NewQueueTaskFunc();
  std::mutex mu;
  std::vector<Args> got;
  task->ConfigTaskCallBackFunc([&](const Args& a) {
    std::lock_guard g(mu);
    got.push_back(a);
  });
  task->ConfigWorkNum(1, 1).Start();
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(task->Push(i, "x"), nullptr);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return got.size() == 50;
  }));
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], (Args{i, "x"}));
  task->Stop();
  EXPECT_EQ(ostrel::ErrText(task->Push(1)), "任务已经请求停止！");
  EXPECT_EQ(task->WorkerNum(), 0);

  auto worker_task = NewQueueTaskFunc();
  std::atomic<int> served{0};
  worker_task->ConfigWorkCallBackCallBackFunc([&](WorkerRec& w, const Args& a) {
    EXPECT_EQ(&w.Owner(), worker_task.get());
    EXPECT_EQ(w.State(), 1);
    EXPECT_EQ(w.IdleTime(), 0s);
    served += static_cast<int>(a.at(0).AsInt());
  });
  worker_task->Start();
  EXPECT_EQ(worker_task->Push(5), nullptr);
  EXPECT_EQ(worker_task->Push(7), nullptr);
  ASSERT_TRUE(Eventually([&] { return served.load() == 12; }));
}

TEST(QueueTask, AFullQueueRefusesAndCountsThePush) {
  WheelTestClock clock;
  auto task = NewQueueTaskFunc(clock);
  auto pop = NewMonitorSpeedNTimeRec();
  auto push = NewMonitorSpeedNTimeRec();
  task->ConfigMonitor(pop, push);
  ::testing::internal::CaptureStderr();
  task->Start();  // no callback: one worker that only sleeps
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[QueueTask.Start()]回调事件没有赋值！\n");
  task->ConfigGrowWorkerIfTaskNum(0);
  for (int i = 0; i < 1024; i++)
    ASSERT_EQ(task->Push(i), nullptr);
  EXPECT_EQ(ostrel::ErrText(task->Push(1024)), "队列超过堆积数量[1024]！");
  EXPECT_EQ(task->StatusString(),
            "max_size:1024,remain:1024,worknum:1/1,push_fail:1pop:0(s) 0push:0(s) 1024");
  EXPECT_EQ(task->String(), R"({"max_size":1024,"remain":1024,"worknum":1,"push_fail_cnt":1,)"
                            R"("pop":"0(s) 0","push":"0(s) 1024"})");

  std::vector<std::int64_t> taken;
  auto keep = [&](const Args& a) {
    taken.push_back(a[0].AsInt());
    return a[0].AsInt() != 4;
  };
  EXPECT_EQ(task->PopTaskArgMaxFunc(3, keep), 3);
  EXPECT_EQ(task->PopTaskArgMaxFunc(10, keep), 2);  // stops at 4, which is taken
  EXPECT_EQ(taken, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(*task->PopTaskArg(), (Args{5}));
  EXPECT_EQ(pop->CurrN.load(), 6);
  EXPECT_EQ(task->Count(), 1018);
}

TEST(QueueTask, PushesGrowWorkersAndIdleOnesEndAfterASecond) {
  WheelTestClock clock;
  auto task = NewQueueTaskFunc(clock);
  std::atomic<int> idle_calls{0};
  task->ConfigIdleCallBackFunc([&](WorkerRec&) { idle_calls++; });
  ::testing::internal::CaptureStderr();
  task->ConfigWorkNum(1, 4).Start();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(task->WorkerNum(), 1);
  EXPECT_EQ(task->Push(1), nullptr);  // one item queued: not more than 1
  EXPECT_EQ(task->WorkerNum(), 1);
  for (int i = 2; i <= 6; i++)
    EXPECT_EQ(task->Push(i), nullptr);
  EXPECT_EQ(task->WorkerNum(), 4);

  // Surplus workers end after more than a second of idle passes; the minimum stays.
  ASSERT_TRUE(AdvanceUntil(clock, 100ms, [&] { return task->WorkerNum() == 1; }));
  AdvanceFor(clock, 100ms, 30);
  EXPECT_EQ(task->WorkerNum(), 1);
  EXPECT_GT(idle_calls.load(), 0);
  task->Stop();  // does not wait for the sleeping worker's clock
  EXPECT_EQ(task->WorkerNum(), 0);
}

TEST(QueueTask, IdleSleepAndBounds) {
  QueueTask task;
  EXPECT_EQ(task.ConfigIdleSleepTime(0s).IdleSleepTime(), 100ms);
  EXPECT_EQ(task.ConfigIdleSleepTime(1s).IdleSleepTime(), 1s);
  // A minimum above the maximum starts up to the maximum only.
  std::atomic<int> calls{0};
  task.ConfigIntervalCallBack(10ms, [&] { calls++; });
  task.ConfigWorkNum(5, 2).Start();
  EXPECT_EQ(task.WorkerNum(), 2);
  ASSERT_TRUE(Eventually([&] { return calls.load() > 2; }));
  task.Stop();
}

TEST(QueueTask, APanickingCallbackEndsOnlyItsWorker) {
  std::atomic<int> caught{0};
  SetPanicHook([&](const CaughtPanic&, const ostrel::Args&) {
    caught++;
    return true;
  });
  auto task = NewQueueTaskFunc();
  std::atomic<int> ok{0};
  task->ConfigTaskCallBackFunc([&](const Args& a) {
    if (a.at(0) == Value("boom")) throw ostrel::Panic("bad item");
    ok++;
  });
  task->ConfigWorkNum(1, 1).ConfigGrowWorkerIfTaskNum(0).Start();
  EXPECT_EQ(task->Push("boom"), nullptr);
  ASSERT_TRUE(Eventually([&] { return task->WorkerNum() == 0 && caught.load() == 1; }));
  EXPECT_EQ(task->Push("fine"), nullptr);
  task->Start();  // a new worker serves what is queued
  ASSERT_TRUE(Eventually([&] { return ok.load() == 1; }));
  task->Stop();
  SetPanicHook(nullptr);
}

TEST(Workers, BoundsFollowEachOther) {
  auto w = NewWorkers(1, 10);
  w->ConfigMin(10);
  w->ConfigMax(500);
  EXPECT_EQ(w->WorkMin(), 10);
  EXPECT_EQ(w->WorkMax(), 500);
  w->ConfigMax(5);
  EXPECT_EQ(w->StatusString(), "worker:5|0|5");
}

TEST(Workers, ExtraThreadsEndButTheMinimumStays) {
  WheelTestClock clock;
  Workers w(2, 10, clock);
  std::atomic<int> calls{0};
  w.OnWork = [&] {
    calls++;
    return false;
  };
  w.CheckStart();
  w.CheckStart();  // starts nothing beyond the minimum
  ASSERT_TRUE(Eventually([&] { return w.WorkNum() == 2 && !w.Configuring(); }));
  w.CheckGrow();  // no thread has idled yet
  w.CheckGrow();
  EXPECT_EQ(w.WorkNum(), 4);
  ASSERT_TRUE(AdvanceUntil(clock, 50ms, [&] { return w.WorkNum() == 2; }));
  AdvanceFor(clock, 50ms, 100);
  EXPECT_EQ(w.WorkNum(), 2);
  int before = calls.load();
  // Still working; small steps, so the idle time a worker records just before a call is
  // recent when the call is seen.
  ASSERT_TRUE(AdvanceUntil(clock, 10ms, [&] { return calls.load() > before; }));
  // Idled just now: no growth.
  w.CheckGrow();
  EXPECT_EQ(w.WorkNum(), 2);
  w.Close();
  ASSERT_TRUE(Eventually([&] { return w.WorkNum() == 0; }));
}

TEST(Workers, APanicEndsOnlyThatThread) {
  std::atomic<int> caught{0};
  SetPanicHook([&](const CaughtPanic&, const ostrel::Args&) {
    caught++;
    return true;
  });
  Workers w(3, 3);
  std::atomic<bool> armed{false};
  w.OnWork = [&] {
    if (armed.exchange(false)) throw ostrel::Panic("send failed");
    std::this_thread::sleep_for(1ms);
    return true;
  };
  w.CheckStart();
  ASSERT_TRUE(Eventually([&] { return w.WorkNum() == 3 && !w.Configuring(); }));
  armed.store(true);
  ASSERT_TRUE(Eventually([&] { return caught.load() == 1 && w.WorkNum() == 2; }))
      << caught.load() << " " << w.WorkNum();
  w.Close();
  ASSERT_TRUE(Eventually([&] { return w.WorkNum() == 0; }));
  SetPanicHook(nullptr);
}

}  // namespace
}  // namespace goutils::utils
