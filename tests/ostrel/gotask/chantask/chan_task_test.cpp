// Channel tasks and their hub: counts by name, order and panics, a full queue on the manual
// clock, release that drains without blocking the hub, the status lines, and many tasks
// sharing a small pool.
#include "ostrel/gotask/chantask/chan_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic.h"
#include "testutil/threads.h"

namespace ostrel::gotask::chantask {
namespace {

using testutil::Eventually;
using testutil::Gate;

// A pool of 2 to 4 workers whose posts wait for room, as the process's channel pool does.
std::unique_ptr<TaskPool> SmallChanTaskPool() {
  TaskPoolOptions options;
  options.post_timeout.reset();
  auto pool = NewTaskPool(64, options);
  pool->SetWorkMin(1);
  pool->SetWorkMax(4);
  pool->RunMinWorkers();
  return pool;
}

class ChanTaskTest : public ::testing::Test {
 protected:
  ~ChanTaskTest() override { gate_.Open(); }

  // Queues a function that blocks on the gate and waits until it runs.
  void Block(ChanTask& task) {
    std::atomic<bool> started{false};
    ASSERT_EQ(task.PushTask([&](const Args&) {
      started = true;
      gate_.Wait();
    }),
              nullptr);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }

  ManualClock clock_;
  std::unique_ptr<TaskPool> pool_ = SmallChanTaskPool();
  ChanTaskHub hub_{*pool_, clock_};
  Gate gate_;
};

TEST_F(ChanTaskTest, SameNameSameTaskCounted) {
  auto [a, n1] = hub_.CheckGetChanTask("x", 32);
  auto [b, n2] = hub_.CheckGetChanTask("x", 4);  // the size counts only when made
  EXPECT_EQ(a, b);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 2);
  EXPECT_FALSE(hub_.ReleaseChanTask("x"));
  EXPECT_FALSE(a->IsTerminated());
  EXPECT_TRUE(hub_.ReleaseChanTask("x"));
  EXPECT_TRUE(a->IsTerminated());
  EXPECT_FALSE(hub_.ReleaseChanTask("x"));
  EXPECT_FALSE(hub_.ReleaseChanTask("never"));
  auto [c, n3] = hub_.CheckGetChanTask("x", 1);
  EXPECT_NE(c, a);  // a new task under the old name
  EXPECT_EQ(n3, 1);
}

TEST_F(ChanTaskTest, RunsInOrderAndGoesOnAfterAPanic) {
  auto [task, n] = hub_.CheckGetChanTask("order", 1024);
  std::mutex mu;
  std::vector<std::int64_t> got;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(task->PushTask(
                  [&](const Args& args) {
                    std::int64_t v = args[0].AsInt();
                    {
                      std::lock_guard lock(mu);
                      got.push_back(v);
                    }
                    if (v == 100) throw Panic("chan boom");
                  },
                  {Value(i)}),
              nullptr);
  }
  ASSERT_TRUE(hub_.ReleaseChanTask("order"));  // returns once all of it has run
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; i++)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(task->StatusString(), "200-200=0, fail:0");
  EXPECT_EQ(ErrText(task->PushTask([](const Args&) {})), "ChanTask->PushTask stopped");
}

TEST_F(ChanTaskTest, FullQueuePushFailsAfterOneSecond) {
  auto [task, n] = hub_.CheckGetChanTask("full", 32);
  Block(*task);
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(task->PushTask([](const Args&) {}), nullptr) << i;

  testutil::ClockPump pump(clock_, std::chrono::milliseconds(100));
  MonoTime start = clock_.Mono();
  Error err = task->PushTask([](const Args&) {});
  pump.Stop();
  EXPECT_EQ(ErrText(err), "ChanTask->PushTask timeout");
  EXPECT_GE(clock_.Mono() - start, std::chrono::seconds(1));
  EXPECT_EQ(task->StatusString(), "33-1=32, fail:1");
  EXPECT_EQ(task->Remain(), 32);
  gate_.Open();
}

TEST_F(ChanTaskTest, ReleaseDrainsWithoutBlockingTheHub) {
  auto [task, n] = hub_.CheckGetChanTask("slow", 8);
  Block(*task);
  std::atomic<int> after{0};
  ASSERT_EQ(task->PushTask([&](const Args&) { after++; }), nullptr);

  std::atomic<bool> released{false};
  std::thread releaser([&] { released = hub_.ReleaseChanTask("slow"); });
  ASSERT_TRUE(Eventually([&] { return task->IsTerminated(); }));
  // The hub answers while "slow" is still draining.
  auto [other, m] = hub_.CheckGetChanTask("other", 8);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(hub_.StatusDetails(1), "other(1) 0-0=0");
  EXPECT_FALSE(released.load());
  gate_.Open();
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(after.load(), 1);
}

TEST_F(ChanTaskTest, StatusDetailsListsWaitingOrAllByName) {
  auto [b, n1] = hub_.CheckGetChanTask("b", 8);
  auto [a, n2] = hub_.CheckGetChanTask("a", 8);
  hub_.CheckGetChanTask("a", 8);
  auto [c, n3] = hub_.CheckGetChanTask("c", 8);
  EXPECT_EQ(hub_.StatusDetails(0), "");
  Block(*c);
  ASSERT_EQ(c->PushTask([](const Args&) {}), nullptr);
  EXPECT_EQ(hub_.StatusDetails(0), "c(1) 2-1=1");
  EXPECT_EQ(hub_.StatusDetails(1), "a(2) 0-0=0\nb(1) 0-0=0\nc(1) 2-1=1");
  gate_.Open();
}

TEST_F(ChanTaskTest, ManyTasksShareASmallPoolEachInOrder) {
  constexpr int kTasks = 200;
  constexpr int kEach = 50;
  std::vector<ChanTaskRef> tasks;
  std::vector<std::atomic<int>> next(kTasks);
  std::vector<std::atomic<bool>> running(kTasks);
  std::atomic<int> bad{0};
  for (int t = 0; t < kTasks; t++)
    tasks.push_back(hub_.CheckGetChanTask(Sprintf("cell-%d", t), 32).first);
  for (int i = 0; i < kEach; i++) {
    for (int t = 0; t < kTasks; t++) {
      auto fn = [&, t, i](const Args&) {
        auto ut = static_cast<std::size_t>(t);
        if (running[ut].exchange(true)) bad++;
        if (next[ut].exchange(i + 1) != i) bad++;
        running[ut] = false;
      };
      ASSERT_EQ(tasks[static_cast<std::size_t>(t)]->PushTask(fn), nullptr);
    }
  }
  for (int t = 0; t < kTasks; t++)
    ASSERT_TRUE(hub_.ReleaseChanTask(Sprintf("cell-%d", t)));
  EXPECT_EQ(bad.load(), 0);
  for (auto& n : next)
    EXPECT_EQ(n.load(), kEach);
  EXPECT_LE(pool_->WorkNum(), 4);
}

// A function that releases its own task, the last reference included, neither waits for
// itself nor leaves the drain on a destroyed task; the refusal is logged.
TEST_F(ChanTaskTest, ReleasingItsOwnTaskFromAFunctionIsRefusedWithoutHanging) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogOutputFunc([&](int, LogLevel, std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    lines.emplace_back(text);
  });
  auto [task, n] = hub_.CheckGetChanTask("self", 8);
  std::atomic<bool> returned{false};
  std::atomic<int> after{0};
  ChanTaskRef held = task;
  ASSERT_EQ(task->PushTask([&](const Args&) {
    hub_.ReleaseChanTask("self");
    held.reset();  // the last reference outside the drain
    returned = true;
  }),
            nullptr);
  ASSERT_EQ(task->PushTask([&](const Args&) { after++; }), nullptr);
  task.reset();
  ASSERT_TRUE(Eventually([&] { return returned.load() && after.load() == 1; }));
  SetLogOutputFunc(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ChanTask.Stop called by one of its own functions: refused"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::gotask::chantask
