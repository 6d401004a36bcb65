// Elastic worker pool: sizes, fixed workers, growth while all are busy (and, for blocking
// work, while every worker has an item), shrinking on the manual clock's ticks, a full queue,
// posts that never wait, Close, and a panic that ends one worker.
#include "ostrel/gotask/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testutil/threads.h"

namespace ostrel::gotask {
namespace {

using testutil::Eventually;
using testutil::Gate;

TaskPoolOptions PoolOnClock(ManualClock& clock) {
  TaskPoolOptions options;
  options.clock = &clock;
  return options;
}

TEST(TaskPool, NewPoolSizesAndFixedWorkers) {
  auto pool = NewTaskPool(0);
  EXPECT_EQ(pool->Status(), "busy/n/min/max:0/0/8/1024, chan:0/4096, terminated:0");

  pool->SetWorkMin(20);
  pool->SetWorkMax(128);
  pool->RunMinWorkers();
  EXPECT_EQ(pool->WorkNum(), 21);
  EXPECT_EQ(pool->Status(), "busy/n/min/max:0/21/20/128, chan:0/4096, terminated:0");
  pool->RunMinWorkers();  // already there
  EXPECT_EQ(pool->WorkNum(), 21);
}

TEST(TaskPool, GrowsOneWorkerPerPostWhileAllAreBusyUpToMax) {
  auto pool = NewTaskPool(16);
  pool->SetWorkMin(1);
  pool->SetWorkMax(4);
  pool->RunMinWorkers();
  ASSERT_EQ(pool->WorkNum(), 2);

  Gate gate;
  std::atomic<int> fixed_runs{0};
  auto block = [&](TaskWorker& w, const Args&) {
    EXPECT_NE(w.GoID(), 0u);
    EXPECT_EQ(&w.Owner(), pool.get());
    if (w.Fixed()) fixed_runs++;
    gate.Wait();
  };
  for (int i = 1; i <= 4; i++) {
    ASSERT_TRUE(pool->PostTask(block));
    ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == i; })) << i;
    EXPECT_EQ(pool->WorkNum(), std::max(i, 2));
  }
  // At the maximum a post only queues.
  ASSERT_TRUE(pool->PostTask(block));
  EXPECT_EQ(pool->WorkNum(), 4);
  EXPECT_EQ(pool->GetTaskNum(), 1);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool->TaskPop() == 5 && pool->BusyCnt() == 0; }));
  EXPECT_GE(fixed_runs.load(), 2);  // the first two posts found only the fixed workers
}

// A manual clock that counts the waits under way and those begun with their deadline still
// ahead, so a test knows when every on-demand worker has looked at a tick and waits on.
class WaitCountingClock final : public ManualClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                 const std::function<bool()>& pred) override {
    if (deadline > Mono()) fresh_++;
    waiting_++;
    const bool ok = ManualClock::WaitUntil(cv, lock, deadline, pred);
    waiting_--;
    return ok;
  }
  int Fresh() const { return fresh_.load(); }
  int Waiting() const { return waiting_.load(); }

 private:
  std::atomic<int> fresh_{0};
  std::atomic<int> waiting_{0};
};

TEST(TaskPool, ShrinksByOneWorkerPerTickWhileManyAreIdle) {
  WaitCountingClock clock;
  auto pool = NewTaskPool(16, PoolOnClock(clock));
  pool->SetWorkMin(2);
  pool->SetWorkMax(10);
  pool->RunMinWorkers();  // 3 fixed
  Gate gate;
  for (int i = 1; i <= 8; i++) {
    ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const Args&) { gate.Wait(); }));
    ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == i; })) << i;
  }
  ASSERT_EQ(pool->WorkNum(), 8);
  gate.Open();
  // The five on-demand workers wait for items or the tick; the fixed ones only for items.
  ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == 0 && clock.Waiting() == 5; }));

  // One on-demand worker ends per tick: once each of the others has seen the tick and waits
  // for the next one, the count must have dropped by exactly one.
  for (int n = 7; n >= 3; n--) {
    const int fresh = clock.Fresh();
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] {
      const int on_demand = pool->WorkNum() - 3;
      return on_demand <= n - 3 && clock.Waiting() == on_demand &&
             clock.Fresh() >= fresh + on_demand;
    })) << n;
    ASSERT_EQ(pool->WorkNum(), n) << "more than one worker left on one tick";
  }
  // The fixed ones stay: none of them looks at the ticks.
  EXPECT_EQ(clock.Waiting(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(pool->WorkNum(), 3);
}

TEST(TaskPool, PostToFullQueueFailsAfterOneSecond) {
  ManualClock clock;
  auto pool = NewTaskPool(1, PoolOnClock(clock));  // room for 4 items
  pool->SetWorkMin(0);
  pool->SetWorkMax(1);
  pool->RunMinWorkers();
  ASSERT_EQ(pool->WorkNum(), 1);
  Gate gate;
  auto block = [&](TaskWorker&, const Args&) { gate.Wait(); };
  ASSERT_TRUE(pool->PostTask(block));
  ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == 1; }));
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(pool->PostTask(block));

  testutil::ClockPump pump(clock, std::chrono::milliseconds(100));
  MonoTime start = clock.Mono();
  EXPECT_FALSE(pool->PostTask(block));
  EXPECT_GE(clock.Mono() - start, std::chrono::seconds(1));
  pump.Stop();
  EXPECT_EQ(pool->TaskPush(), 5);
  gate.Open();
  pool->Close();  // before the gate goes: queued functions would wait on it
}

TEST(TaskPool, BlockingItemsPostedAtOnceFromManyThreadsEachGetAWorker) {
  TaskPoolOptions options;
  options.grow_while_items_wait = true;
  TaskPool pool(1024, options);
  pool.SetWorkMin(1);
  pool.SetWorkMax(1024);
  pool.RunMinWorkers();
  Gate gate;
  std::atomic<int> entered{0};
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_EQ(pool.Post([&] {
            entered++;
            gate.Wait();
          }),
                    nullptr);
        }
      });
    }
  }
  // No item waits behind the blocked ones for a worker that was never started.
  EXPECT_TRUE(Eventually([&] { return entered.load() == kThreads * kEach; }))
      << entered.load() << " of " << kThreads * kEach << " " << pool.Status();
  gate.Open();
}

// A pool that grows only for work that blocks: two fixed workers.
TaskPoolOptions GrowAfterStall(Duration stall, Clock& clock = SystemClock()) {
  TaskPoolOptions options;
  options.grow_after_stall = stall;
  options.clock = &clock;
  return options;
}

TEST(TaskPool, QuickWorkStaysOnTheFixedWorkers) {
  TaskPool pool(1024, GrowAfterStall(std::chrono::hours(1)));
  pool.SetWorkMin(1);
  pool.RunMinWorkers();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(pool.Post([&] { ran++; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2000; }));
  EXPECT_EQ(pool.WorkNum(), 2);
}

TEST(TaskPool, WorkersWaitingInABlockingScopeAreReplacedAtOnce) {
  TaskPool pool(1024, GrowAfterStall(std::chrono::hours(1)));
  pool.SetWorkMin(1);
  pool.RunMinWorkers();
  Gate gate;
  std::atomic<int> entered{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(pool.Post([&] {
      entered++;
      BlockingScope waiting;
      gate.Wait();
    }),
              nullptr);
  }
  EXPECT_TRUE(Eventually([&] { return entered.load() == 50; })) << entered.load();
  std::atomic<bool> quick{false};
  ASSERT_EQ(pool.Post([&] { quick = true; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return quick.load(); }));
  gate.Open();
}

TEST(TaskPool, WorkThatBlocksUnannouncedGetsAWorkerAfterTheStall) {
  ManualClock clock;
  TaskPool pool(1024, GrowAfterStall(std::chrono::milliseconds(20), clock));
  pool.SetWorkMin(1);
  pool.RunMinWorkers();
  Gate gate;
  std::atomic<int> entered{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pool.Post([&] {
      entered++;
      gate.Wait();
    }),
              nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return entered.load() == 2; }));
  EXPECT_EQ(pool.WorkNum(), 2) << "no worker is added before the pool stalls";
  clock.Advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(Eventually([&] { return entered.load() == 3; }));
  gate.Open();
}

TEST(TaskPool, TryPostRefusesAtOnceAndLeavesTheFunction) {
  auto pool = NewTaskPool(1);  // 4 items
  pool->SetWorkMin(0);
  pool->SetWorkMax(1);
  pool->RunMinWorkers();
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_EQ(pool->Post([&] { gate.Wait(); }), nullptr);
  ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == 1; }));
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(pool->Post([&] { ran++; }), nullptr);
  Closure kept([&] { ran += 10; });
  EXPECT_EQ(pool->TryPost(kept), ErrExecutorFull());
  ASSERT_TRUE(static_cast<bool>(kept)) << "a refused function stays with the caller";
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 4; }));
  EXPECT_EQ(pool->TryPost(kept), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 14; }));
}

TEST(TaskPool, CloseEndsEveryWorkerAndRefusesPosts) {
  auto pool = NewTaskPool(8);
  pool->SetWorkMin(24);
  pool->RunMinWorkers();
  ASSERT_EQ(pool->WorkNum(), 25);
  pool->Close();
  EXPECT_EQ(pool->WorkNum(), 0);
  EXPECT_EQ(pool->TaskPush(), 25);  // one stop item per worker
  EXPECT_TRUE(pool->IsTerminated());
  EXPECT_FALSE(pool->PostTask([](TaskWorker&, const Args&) {}));
  EXPECT_EQ(pool->Status(), "busy/n/min/max:0/0/24/1024, chan:0/32, terminated:1");
}

TEST(TaskPool, CloseForGivesUpOnAWorkerThatDoesNotEnd) {
  auto pool = NewTaskPool(8);
  pool->SetWorkMin(1);
  pool->RunMinWorkers();
  Gate gate;
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const Args&) { gate.Wait(); }));
  ASSERT_TRUE(Eventually([&] { return pool->BusyCnt() == 1; }));
  EXPECT_FALSE(pool->CloseFor(std::chrono::milliseconds(50)));
  EXPECT_TRUE(pool->IsTerminated());
  gate.Open();
  EXPECT_TRUE(pool->CloseFor(std::chrono::seconds(20)));
  EXPECT_EQ(pool->WorkNum(), 0);
}

// In a child process: every open pool, the process's own included, is closed and its
// workers end; a pool destroyed before stays out of it. Exits 0 when so.
void CloseAllPoolsOfTheProcess() {
  auto kept = NewTaskPool(8);
  kept->SetWorkMin(2);
  kept->RunMinWorkers();
  NewTaskPool(8)->RunMinWorkers();  // destroyed at once
  std::atomic<bool> ran{false};
  if (BlockingExecutor().Post([&] { ran = true; }) || !Eventually([&] { return ran.load(); }))
    std::_Exit(2);
  if (!CloseAllTaskPools(std::chrono::seconds(20))) std::_Exit(3);
  if (!kept->IsTerminated() || kept->WorkNum() != 0) std::_Exit(4);
  if (BlockingExecutor().Post([] {}) != ErrExecutorStopped()) std::_Exit(5);
  std::_Exit(0);
}

TEST(TaskPool, CloseAllTaskPoolsEndsTheWorkersOfEveryOpenPool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CloseAllPoolsOfTheProcess(), ::testing::ExitedWithCode(0), "");
}

TEST(TaskPool, PanicEndsOnlyThatWorker) {
  auto pool = NewTaskPool(8);
  pool->SetWorkMin(1);
  pool->RunMinWorkers();
  ASSERT_EQ(pool->WorkNum(), 2);
  ASSERT_TRUE(pool->PostTask([](TaskWorker&, const Args&) { throw Panic("boom"); }));
  ASSERT_TRUE(Eventually([&] { return pool->WorkNum() == 1; }));
  EXPECT_EQ(pool->BusyCnt(), 0);

  std::atomic<int> got{0};
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const Args& args) { got = args[0].AsInt(); },
                             Args{Value(42)}));
  EXPECT_TRUE(Eventually([&] { return got == 42; }));
}

}  // namespace
}  // namespace ostrel::gotask
