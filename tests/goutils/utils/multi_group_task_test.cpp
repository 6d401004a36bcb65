// Worker groups in each work type: order per group, panics, limits, waiting for a posted
// function, stopping (also from a task), the idle clean-up, worker growth and the default.
#include "goutils/utils/multi_group_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/utils/app_hooks.h"
#include "goutils/utils/multi_group_test_util.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/format.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

using mgt_test::Eventually;
using mgt_test::Gate;
using mgt_test::StartedMultiGroupTask;
using ostrel::ErrText;
using ostrel::Value;
using namespace std::chrono_literals;

class MultiGroupTaskTypes : public ::testing::TestWithParam<int> {
 protected:
  ~MultiGroupTaskTypes() override { gate_.Open(); }
  MultiGroupTaskRef Started(std::int32_t queue = 4096) {
    return StartedMultiGroupTask(static_cast<std::uint8_t>(GetParam()), ostrel::SystemClock(),
                                 queue);
  }
  // Queues a task that blocks the group on the gate and waits until it runs.
  void Block(MultiGroupTask& task, const Value& group) {
    std::atomic<bool> started{false};
    ASSERT_EQ(task.PostTaskFunc(group,
                                [&] {
                                  started = true;
                                  gate_.Wait();
                                }),
              nullptr);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  Gate gate_;
};

INSTANTIATE_TEST_SUITE_P(WorkTypes, MultiGroupTaskTypes, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return ostrel::Sprintf("Type%d", info.param); });

TEST_P(MultiGroupTaskTypes, RunsAGroupInPostingOrderOneAtATimeAndGoesOnAfterAPanic) {
  std::atomic<int> caught{0};
  SetPanicHook([&](const CaughtPanic&, const ostrel::Args&) {
    caught++;
    return true;
  });
  auto task = Started();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> running{false};
  std::atomic<int> overlaps{0};
  // The last touch of this frame by a task, so the test waits until no task can reach it.
  std::atomic<int> done{0};
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(task->PostTaskFunc("g",
                                 [&, i] {
                                   if (running.exchange(true)) overlaps++;
                                   {
                                     std::lock_guard lock(mu);
                                     order.push_back(i);
                                   }
                                   running = false;
                                   done++;
                                   if (i == 50) throw ostrel::Panic("group boom");
                                 }),
              nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == 200; }));
  for (int i = 0; i < 200; i++)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(caught.load(), 1);
  EXPECT_TRUE(Eventually([&] { return task->TaskCnt() == 0; }));
  EXPECT_EQ(task->Monitor_push->CurrN.load(), 200);
  EXPECT_EQ(task->Monitor_Pop->CurrN.load(), 200);
  SetPanicHook(nullptr);
}

// Functions are queued as they are and records apart from them: posts of every kind still
// run in one posting order per group.
TEST_P(MultiGroupTaskTypes, TasksOfEveryKindKeepOnePostingOrder) {
  auto task = Started();
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
  };
  for (int i = 0; i < 400; i++) {
    ostrel::Error err;
    switch (i % 4) {
      case 0:
        err = task->PostTaskFunc("mixed", [&, i] { note(i); });
        break;
      case 1:
        err = task->PostTaskFuncArgs(
            "mixed", [&](const ostrel::Args& a) { note(static_cast<int>(a[0].AsInt())); },
            {Value(i)});
        break;
      case 2:
        err = task->PostTaskArgs("mixed",
                                 [&](MultiGroupTaskRec& rec) {
                                   EXPECT_EQ(rec.GetGroupID(), Value("mixed"));
                                   note(static_cast<int>(rec.Args[0].AsInt()));
                                 },
                                 {Value(i)});
        break;
      default: {
        MultiGroupTaskRec rec;
        rec.arg = Value(i);
        rec.Cb = [&](MultiGroupTaskRec& r) { note(static_cast<int>(r.arg.AsInt())); };
        err = task->PostTask("mixed", std::move(rec));
      }
    }
    ASSERT_EQ(err, nullptr) << i;
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 400;
  }));
  for (int i = 0; i < 400; i++)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_P(MultiGroupTaskTypes, GroupsRunSideBySideAndTextAndIntegerIdsDiffer) {
  auto task = Started();
  Block(*task, "7");
  std::atomic<bool> ran{false};
  ASSERT_EQ(task->PostTaskFunc(Value(7), [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));  // not behind the blocked "7"
  EXPECT_EQ(task->ChannelSize(), 2);
  gate_.Open();
}

TEST_P(MultiGroupTaskTypes, PostsCarryTheirValuesAndGroup) {
  auto task = Started();
  std::mutex mu;
  std::vector<std::string> got;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  };
  ASSERT_EQ(
      task->PostTaskFuncArgs(
          "v", [&](const ostrel::Args& a) { note(ostrel::Sprintf("args %v %v", a[0], a[1])); },
          {1, "x"}),
      nullptr);
  ASSERT_EQ(task->PostTaskArgs(Value(9),
                               [&](MultiGroupTaskRec& rec) {
                                 note(ostrel::Sprintf("rec %v %v %s", rec.Args[0], rec.GetGroupID(),
                                                      ErrText(rec.GetError())));
                               },
                               {2.5}),
            nullptr);
  ASSERT_EQ(task->PostTaskArgsEx(
                "v", [&](const ostrel::Args& a) { note(ostrel::Sprintf("ex %v", a[0])); }, {true}),
            nullptr);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"args 1 x", "ex true", "rec 2.5 9 "}));
}

TEST_P(MultiGroupTaskTypes, RefusesThePostBeyondTheGroupLimit) {
  auto task = Started(3);
  Block(*task, "full");
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(task->PostTaskFunc("full", [&] { ran++; }), nullptr);
  EXPECT_EQ(ErrText(task->PostTaskFunc("full", [&] { ran++; })), "队列[full]超过堆积数量[3]！");
  EXPECT_EQ(task->PushFailCnt(), 1);
  EXPECT_EQ(task->TaskCnt(), 3);
  EXPECT_EQ(task->Monitor_push->CurrN.load(), 5);  // refused posts count too
  // A new limit reaches new groups only.
  task->ConfigChannelMaxQueueSize(100);
  EXPECT_NE(task->GroupStatus("full").find("task: 3 (remain), 1(push fail)\n"), std::string::npos);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
  ASSERT_EQ(task->PostTaskFunc("full", [&] { ran++; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 4; }));
}

TEST_P(MultiGroupTaskTypes, AGroupWithoutLimitIsDrainedByManyAndANegativeLimitIsOne) {
  auto task = Started();
  task->ConfigChannelMaxWorkNum("par", 0);
  // Two tasks that each wait for the other: they finish only when they run at once.
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(task->PostTaskFunc("par",
                                 [&] {
                                   arrived++;
                                   if (Eventually([&] { return arrived.load() == 2; }, 10s)) done++;
                                 }),
              nullptr);
  }
  EXPECT_TRUE(Eventually([&] { return done.load() == 2; }));

  task->ConfigChannelMaxWorkNum("neg", -5);
  ASSERT_EQ(task->PostTaskFunc("neg", [] {}), nullptr);
  EXPECT_EQ(task->GroupSimpleStatus("neg").rfind("work: ", 0), 0u);
  EXPECT_NE(task->GroupSimpleStatus("neg").find("/1(max)"), std::string::npos);
}

TEST_P(MultiGroupTaskTypes, StopRunsEveryAcceptedTaskWithTheStopErrorAndRefusesLaterPosts) {
  auto task = Started();
  Block(*task, "s");
  std::mutex mu;
  std::vector<std::string> errs;
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(task->PostTaskArgs(Value(i % 5 == 0 ? "s" : "t"),
                                 [&](MultiGroupTaskRec& rec) {
                                   std::lock_guard lock(mu);
                                   errs.push_back(ErrText(rec.GetError()));
                                 },
                                 {}),
              nullptr);
  }
  std::thread stopper([&] { task->Stop(); });
  ASSERT_TRUE(Eventually([&] { return task->IsTerminated(); }));
  EXPECT_EQ(ErrText(task->PostTaskFunc("s", [] {})), "[停止工作]不能压入任务");
  gate_.Open();
  stopper.join();
  ASSERT_EQ(errs.size(), 50u);                           // Stop returned after all of them
  EXPECT_EQ(errs.back(), "[工作停止]请勿执行耗时操作");  // the "s" tasks ran after Stop began
  EXPECT_EQ(task->TaskCnt(), 0);
  EXPECT_EQ(task->StatusString().rfind("状态:停止\r\n", 0), 0u);

  // Started again, it runs new posts.
  task->Start();
  std::atomic<bool> ran{false};
  ASSERT_EQ(task->PostTaskFunc("s", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST_P(MultiGroupTaskTypes, StopFromOneOfItsOwnTasksIsRefused) {
  std::vector<std::string> lines;
  std::mutex mu;
  ostrel::SetLogOutputFunc([&](int, ostrel::LogLevel, std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    lines.emplace_back(text);
  });
  auto task = Started();
  std::atomic<bool> returned{false};
  ASSERT_EQ(task->PostTaskFunc("self",
                               [&] {
                                 task->Stop();
                                 returned = true;
                               }),
            nullptr);
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  ostrel::SetLogOutputFunc(nullptr);
  EXPECT_FALSE(task->IsTerminated());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("MultiGroupTask.Stop called by one of its own tasks: refused"),
            std::string::npos);
  std::atomic<bool> ran{false};
  ASSERT_EQ(task->PostTaskFunc("self", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST_P(MultiGroupTaskTypes, PostTaskFuncAndWait) {
  auto task = Started();
  auto [ran, err] = task->PostTaskFuncAndWait("w", 5s, [] {});
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, nullptr);

  // Its turn does not come within the time-out: reported as not run, and never run.
  Block(*task, "w");
  std::atomic<bool> late{false};
  auto [ran2, err2] = task->PostTaskFuncAndWait("w", 20ms, [&] { late = true; });
  EXPECT_FALSE(ran2);
  EXPECT_EQ(err2, nullptr);
  std::atomic<bool> after{false};
  ASSERT_EQ(task->PostTaskFunc("w", [&] { after = true; }), nullptr);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return after.load(); }));
  EXPECT_FALSE(late.load());

  // A function that has started is waited for to its end (every type starts it well within
  // the time-out).
  std::atomic<bool> finished{false};
  auto [ran3, err3] = task->PostTaskFuncAndWait("w2", 300ms, [&] {
    std::this_thread::sleep_for(500ms);
    finished = true;
  });
  EXPECT_TRUE(ran3);
  EXPECT_TRUE(finished.load());

  task->Stop();
  auto [ran4, err4] = task->PostTaskFuncAndWait("w", 1s, [] {});
  EXPECT_FALSE(ran4);
  EXPECT_EQ(ErrText(err4), "[停止工作]不能压入任务");
}

TEST(MultiGroupTask, WaitForFuncDone) {
  auto task = StartedMultiGroupTask(2);
  std::atomic<bool> ran{false};
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(task->WaitForFuncDone("d", 5s, [&] { ran = true; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
  EXPECT_TRUE(ran.load());
  task->Stop();
  EXPECT_FALSE(task->WaitForFuncDone("d", 150ms, [] {}));  // refused post
}

TEST(MultiGroupTask, Type2RefusesPostsUntilStarted) {
  auto task = NewMultiGroupTask();
  task->ConfigWorkType(2);
  EXPECT_EQ(ErrText(task->PostTaskFunc("a", [] {})), "[停止工作]不能压入任务");
  task->Stop();  // never started: returns at once
  task->Start();
  std::atomic<bool> ran{false};
  ASSERT_EQ(task->PostTaskFunc("a", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(MultiGroupTask, Type0AcceptsPostsBeforeStartAndRunsThemOnceStarted) {
  auto task = NewMultiGroupTask();
  std::atomic<bool> ran{false};
  ASSERT_EQ(task->PostTaskFunc("a", [&] { ran = true; }), nullptr);
  EXPECT_EQ(task->TaskCnt(), 1);
  task->ConfigMinWork(1).ConfigMaxWork(4);
  task->Start();
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(MultiGroupTask, ConfigWorkTypeStopsOnlyForAnotherType) {
  auto task = StartedMultiGroupTask(2);
  task->ConfigWorkType(2);
  EXPECT_FALSE(task->IsTerminated());
  task->ConfigWorkType(1);
  EXPECT_TRUE(task->IsTerminated());
  EXPECT_EQ(task->GetWorkType(), 1);
  EXPECT_EQ(ErrText(task->PostTaskFunc("a", [] {})), "[停止工作]不能压入任务");
  task->Start();
  std::atomic<bool> ran{false};
  ASSERT_EQ(task->PostTaskFunc("a", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(MultiGroupTask, Type1RunsAtMostOneGroupThreadFewerThanItsMaximum) {
  Gate gate;
  testing_rig::WheelTestClock clock;
  auto task = NewMultiGroupTask(clock);
  task->ConfigWorkType(1);
  task->ConfigMaxWork(4);
  task->Start();
  // One pass of the scanner, the only one here that waits on the clock: returns once it
  // has looked at every group and waits for the next pass.
  auto scan = [&] {
    ASSERT_TRUE(Eventually([&] { return clock.Waiters() == 1; }));
    const std::uint64_t entries = clock.Entries();
    clock.Advance(100ms);
    ASSERT_TRUE(Eventually([&] { return clock.Entries() > entries; }));
  };
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(task->PostTaskFunc(Value(i),
                                 [&] {
                                   running++;
                                   gate.Wait();
                                   done++;
                                 }),
              nullptr);
  }
  scan();
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  scan();
  scan();
  EXPECT_EQ(task->WorkerNum(), 3);
  EXPECT_EQ(running.load(), 3);
  gate.Open();
  // The scanner ticks on until the rest ran, as its clock does in a running host: on a loaded
  // machine a fixed number of ticks can pass before the workers woke.
  EXPECT_TRUE(Eventually([&] {
    if (done.load() == 6) return true;
    scan();
    return false;
  }));
}

TEST(MultiGroupTask, Type0AddsWorkersWhileTasksPileUp) {
  Gate gate;
  auto task = NewMultiGroupTask();
  task->ConfigMinWork(1).ConfigMaxWork(4).ConfigGrowIfTaskPiled(2);
  task->Start();
  EXPECT_EQ(task->WorkerNum(), 1);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(task->PostTaskFunc(Value(i),
                                 [&] {
                                   gate.Wait();
                                   done++;
                                 }),
              nullptr);
  }
  for (int i = 8; i < 40 && task->WorkerNum() < 4; i++) {
    ASSERT_EQ(task->PostTaskFunc(Value(i % 8), [&] { done++; }), nullptr);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Eventually([&] { return task->WorkerNum() == 4; }));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return task->TaskCnt() == 0; }));
}

// Returns once the dispatcher has seen every tick that was due when it was called: two
// fresh groups are dispatched one after the other, and the tick check runs between them.
void SyncDispatcher(MultiGroupTask& task) {
  static std::atomic<int> probe_id{0};
  for (int i = 0; i < 2; i++) {
    std::atomic<bool> ran{false};
    ASSERT_EQ(task.PostTaskFunc(ostrel::Sprintf("probe-%d", probe_id++), [&] { ran = true; }),
              nullptr);
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }
}

TEST(MultiGroupTask, RemovesGroupsIdleForMoreThan120Seconds) {
  ostrel::ManualClock clock;
  auto task = StartedMultiGroupTask(2, clock);
  // Waits until the task ran and the group gave its slot back (which stamps the group's last
  // activity), so the clock moves only once the group is idle.
  auto run = [&](const Value& id) {
    std::atomic<bool> ran{false};
    ASSERT_EQ(task->PostTaskFunc(id, [&] { ran = true; }), nullptr);
    ASSERT_TRUE(Eventually(
        [&] { return ran.load() && task->GroupSimpleStatus(id).starts_with("work: 0/"); }));
  };
  auto alive = [&](const Value& id) { return task->GroupStatus(id) != "NULL"; };
  run("old");

  clock.Advance(60s);  // the first tick cleans up at once
  SyncDispatcher(*task);
  EXPECT_TRUE(alive("old"));  // idle for 60 s
  clock.Advance(70s);         // tick at 120 s: too soon after the last
  SyncDispatcher(*task);
  run("young");
  clock.Advance(50s);  // tick at 180 s: 120 s, not more
  SyncDispatcher(*task);
  EXPECT_TRUE(alive("old"));
  EXPECT_EQ(task->StatusString().find("清理"), std::string::npos);

  int before = task->ChannelSize();
  clock.Advance(60s);  // tick at 240 s
  SyncDispatcher(*task);
  EXPECT_FALSE(alive("old"));   // idle for 240 s
  EXPECT_TRUE(alive("young"));  // idle for 110 s
  EXPECT_LT(task->ChannelSize(), before);
  std::string msg = ostrel::Sprintf("[%s]清理[", ostrel::DateTimeString(clock.Now().Local()));
  EXPECT_NE(task->StatusString().find(msg), std::string::npos) << task->StatusString();
  // A later post makes the group again.
  run("old");
  EXPECT_TRUE(alive("old"));
}

// Bounds that leave no worker (a minimum of 0, a maximum of 0 or 1) still run every accepted
// task, and Stop returns once they have run.
TEST(MultiGroupTask, BoundsThatLeaveNoWorkerStillRunEveryAcceptedTask) {
  struct {
    std::uint8_t work_type;
    std::int32_t min, max;
  } cases[] = {{0, 0, 8}, {0, 0, 0}, {1, 2, 1}, {1, 2, 0}, {2, 2, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ostrel::Sprintf("type %d, min %d, max %d", c.work_type, c.min, c.max));
    MultiGroupTaskRef task = NewMultiGroupTask();
    task->ConfigWorkType(c.work_type);
    task->ConfigMinWork(c.min).ConfigMaxWork(c.max);
    task->Start();
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(task->PostTaskFunc(Value(i % 2), [ran] { (*ran)++; }), nullptr);
    EXPECT_TRUE(Eventually([&] { return ran->load() == 3; }));
    // Stopped on a thread of its own: a Stop that hangs fails the test instead of blocking it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([task, stopped] {
      task->Stop();
      *stopped = true;
    }).detach();
    EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
    EXPECT_EQ(ran->load(), 3);
  }
}

TEST(MultiGroupTask, DebugModeRecordsThePostersStack) {
  auto task = StartedMultiGroupTask(2);
  DebugMode = 1;
  std::string stack;
  auto [ran, err] = task->PostTaskFuncAndWait("dbg", 5s, [] {});
  DebugMode = 0;
  ASSERT_TRUE(ran);
  std::string status = task->GroupStatus("dbg");
  std::string prefix = "\nlast_push_callstack:[" + ostrel::NowString().substr(0, 10);
  EXPECT_NE(status.find(prefix), std::string::npos) << status;
}

TEST(DefaultWorkers, OneExecutorAndTheInitialSettingsOnlyBeforeFirstUse) {
  MultiGroupTask* seen[2] = {};
  std::thread a([&] { seen[0] = &DefaultWorkers(); });
  std::thread b([&] { seen[1] = &DefaultWorkers(); });
  a.join();
  b.join();
  ASSERT_EQ(seen[0], seen[1]);
  EXPECT_EQ(DefaultWorkersRef().get(), seen[0]);
  EXPECT_FALSE(CheckInitialDefaultWorkers(2, 2, 32, 8192));
  EXPECT_EQ(DefaultWorkers().GetChannelMaxQueueSize(), 8192);
  std::atomic<bool> ran{false};
  ASSERT_EQ(DefaultWorkers().PostTaskFunc("appstartup", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// The start-up's settings, in a process where nothing has used the default yet.
void CheckStartupDefaultWorkers() {
  if (!CheckInitialDefaultWorkers(2, 2, 32, 8192)) std::exit(1);
  if (CheckInitialDefaultWorkers(2, 2, 32, 8192)) std::exit(2);
  std::string simple = DefaultWorkers().StatusSimpleString();
  if (simple.find(", workers[2]:busy/n/min/max:") == std::string::npos) std::exit(3);
  if (simple.find("/2/32, chan:0/32768, terminated:0") == std::string::npos) std::exit(4);
  if (simple.find(", cmdpost-chan-size:0/16384") == std::string::npos) std::exit(5);
  std::exit(0);
}

TEST(DefaultWorkersDeathTest, StartupMakesItInWorkType2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckStartupDefaultWorkers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace goutils::utils
