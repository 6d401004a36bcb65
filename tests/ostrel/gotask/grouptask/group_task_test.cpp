// Group task executor: order per group, ids of different kinds, the queue limit, idle
// clean-up on a manual clock, removal, stopping and the default executor.
#include "ostrel/gotask/grouptask/group_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic.h"
#include "ostrel/timeutil.h"
#include "testutil/threads.h"

namespace ostrel::gotask::grouptask {
namespace {

using testutil::Eventually;
using testutil::Gate;

std::unique_ptr<GroupTask> StartedGroupTask(Clock& clock = SystemClock(),
                                            std::int32_t queue = 4096) {
  auto gt = NewGroupTask(clock);
  gt->ConfigMinWork(2);
  gt->ConfigMaxWork(8);
  gt->ConfigChannelMaxQueueSize(queue);
  gt->Start();
  return gt;
}

TEST(GroupTask, RunsOneGroupInPostingOrderAndGoesOnAfterAPanic) {
  auto gt = StartedGroupTask();
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(gt->PostTaskFunc("g",
                               [&, i] {
                                 {
                                   std::lock_guard lock(mu);
                                   order.push_back(i);
                                 }
                                 if (i == 50) throw Panic("group boom");
                               }),
              nullptr);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(order[i], i);
  EXPECT_TRUE(Eventually([&] { return gt->TaskCnt() == 0; }));
}

TEST(GroupTask, TextAndIntegerIdsAreTwoGroups) {
  auto gt = StartedGroupTask();
  Gate gate;
  std::atomic<bool> text_started{false};
  std::atomic<bool> int_ran{false};
  ASSERT_EQ(gt->PostTaskFunc("7",
                             [&] {
                               text_started = true;
                               gate.Wait();
                             }),
            nullptr);
  ASSERT_TRUE(Eventually([&] { return text_started.load(); }));
  ASSERT_EQ(gt->PostTaskFunc(Value(7), [&] { int_ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return int_ran.load(); }));  // not behind the blocked "7"
  EXPECT_EQ(gt->ChannelSize(), 2);
  EXPECT_NE(gt->GroupStatus("7"), gt->GroupStatus(Value(7)));
  gate.Open();
}

TEST(GroupTask, RefusesThePostBeyondTheQueueLimit) {
  auto gt = StartedGroupTask(SystemClock(), 8192);
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  ASSERT_EQ(gt->PostTaskFunc("full",
                             [&] {
                               started = true;
                               gate.Wait();
                             }),
            nullptr);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  for (int i = 0; i < 8192; i++)
    ASSERT_EQ(gt->PostTaskFunc("full", [&] { ran++; }), nullptr) << i;
  Error err = gt->PostTaskFunc("full", [&] { ran++; });
  EXPECT_EQ(ErrText(err), "队列[full]超过堆积数量[8192]！");
  EXPECT_EQ(ErrText(gt->PostTaskFunc(Value(9), [] {})), "");
  EXPECT_EQ(gt->PushFailCnt(), 1);
  std::string status = gt->GroupStatus("full");
  EXPECT_NE(status.find("task: 8192 (remain), 1(push fail)\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nlast_push_fail_callstack:\n"), std::string::npos) << status;
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran == 8192; }));
}

// Returns once the dispatcher has seen every tick that was due when it was called: two
// fresh groups are dispatched one after the other, and the tick check runs between them.
void SyncDispatcher(GroupTask& gt) {
  static std::atomic<int> probe_id{0};
  for (int i = 0; i < 2; i++) {
    std::atomic<bool> ran{false};
    ASSERT_EQ(gt.PostTaskFunc(Sprintf("probe-%d", probe_id++), [&] { ran = true; }), nullptr);
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }
}

TEST(GroupTask, RemovesGroupsIdleForMoreThan120Seconds) {
  ManualClock clock(Time::Unix(1700000000, 0, Location::UTC()));
  auto gt = StartedGroupTask(clock);
  auto run = [&](const Value& id) {
    std::atomic<bool> ran{false};
    ASSERT_EQ(gt->PostTaskFunc(id, [&] { ran = true; }), nullptr);
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  };
  auto alive = [&](const Value& id) { return gt->GroupStatus(id) != "NULL"; };
  run("old");

  clock.Advance(std::chrono::seconds(60));  // the first tick cleans up at once
  SyncDispatcher(*gt);
  EXPECT_TRUE(alive("old"));                // idle for 60 s
  clock.Advance(std::chrono::seconds(70));  // tick at 120 s: too soon after the last
  SyncDispatcher(*gt);
  run("young");
  clock.Advance(std::chrono::seconds(50));  // tick at 180 s: 120 s, not more
  SyncDispatcher(*gt);
  EXPECT_TRUE(alive("old"));
  EXPECT_EQ(gt->StatusString().find("清理"), std::string::npos);

  clock.Advance(std::chrono::seconds(60));  // tick at 240 s
  SyncDispatcher(*gt);
  EXPECT_FALSE(alive("old"));   // idle for 240 s
  EXPECT_TRUE(alive("young"));  // idle for 110 s
  std::string msg = Sprintf("[%s]清理[", DateTimeString(clock.Now().Local()));
  EXPECT_NE(gt->StatusString().find(msg), std::string::npos) << gt->StatusString();

  // A later post makes a fresh group under the same id.
  run("old");
  EXPECT_TRUE(alive("old"));
}

TEST(GroupTask, RemoveFixedGroupChannel) {
  auto gt = StartedGroupTask();
  EXPECT_FALSE(gt->RemoveFixedGroupChannel("none"));
  std::atomic<int> ran{0};
  ASSERT_EQ(gt->PostTaskFunc("fixed", [&] { ran++; }), nullptr);
  ASSERT_EQ(gt->PostTaskFunc("other", [&] { ran++; }), nullptr);
  ASSERT_EQ(gt->ChannelSize(), 2);
  EXPECT_TRUE(gt->RemoveFixedGroupChannel("fixed"));
  EXPECT_EQ(gt->ChannelSize(), 1);
  EXPECT_EQ(gt->GroupStatus("fixed"), "NULL");
  EXPECT_TRUE(Eventually([&] { return ran == 2; }));
}

TEST(GroupTask, RefusesPostsBeforeStartAndAfterStopAndStopRunsWhatWasAccepted) {
  auto gt = NewGroupTask();
  EXPECT_EQ(ErrText(gt->PostTaskFunc("a", [] {})), "[停止工作]不能压入任务");
  EXPECT_NE(gt->StatusString().find("任务投递队列: 0/0\r\n"), std::string::npos);
  gt->Start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(gt->PostTaskFunc(Value(i % 7), [&] { ran++; }), nullptr);
  gt->Stop();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_TRUE(gt->IsTerminated());
  EXPECT_EQ(ErrText(gt->PostTaskFunc("a", [] {})), "[停止工作]不能压入任务");
  EXPECT_EQ(gt->StatusString().rfind("状态:停止\r\n", 0), 0u);
}

// A pool bounded to no worker still runs every accepted function, and Stop returns once they
// have run.
TEST(GroupTask, BoundsThatLeaveNoWorkerStillRunEveryAcceptedFunction) {
  std::shared_ptr<GroupTask> gt = NewGroupTask();
  gt->ConfigMinWork(0);
  gt->ConfigMaxWork(0);
  gt->Start();
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(gt->PostTaskFunc(Value(i % 2), [ran] { (*ran)++; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran->load() == 3; }));
  // Stopped on a thread of its own: a Stop that hangs fails the test instead of blocking it.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([gt, stopped] {
    gt->Stop();
    *stopped = true;
  }).detach();
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
}

TEST(GroupTask, StopFromOneOfItsOwnFunctionsIsRefused) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogOutputFunc([&](int, LogLevel, std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    lines.emplace_back(text);
  });
  auto gt = StartedGroupTask();
  std::atomic<bool> returned{false};
  ASSERT_EQ(gt->PostTaskFunc("self",
                             [&] {
                               gt->Stop();
                               returned = true;
                             }),
            nullptr);
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  SetLogOutputFunc(nullptr);
  EXPECT_FALSE(gt->IsTerminated());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GroupTask.Stop called by one of its own functions: refused"),
            std::string::npos);
  std::atomic<bool> ran{false};
  ASSERT_EQ(gt->PostTaskFunc("self", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(DefaultGroupTask, OneExecutorWith21To128WorkersAnd8192PerGroup) {
  GroupTask* seen[2] = {};
  std::thread a([&] { seen[0] = &DefaultGroupTask(); });
  std::thread b([&] { seen[1] = &DefaultGroupTask(); });
  a.join();
  b.join();
  ASSERT_EQ(seen[0], seen[1]);
  std::string status = seen[0]->StatusString();
  EXPECT_NE(status.find("/21/20/128, chan:0/32768, terminated:0\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("任务投递队列: 0/8192\r\n"), std::string::npos) << status;
  std::atomic<bool> ran{false};
  ASSERT_EQ(DefaultGroupTask().PostTaskFunc("appstartup", [&] { ran = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace ostrel::gotask::grouptask
