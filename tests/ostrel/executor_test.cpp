// The executor interface: closures (inline, on the heap, move-only, empty), serial executors
// (order under many producers, refusal after Stop, Stop waiting for accepted work, a refusing
// parent), the pool as an executor, and the process's executor for blocking work.
#include "ostrel/executor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/gotask/task_pool.h"
#include "ostrel/panic.h"
#include "ostrel/serial_queue.h"
#include "testutil/threads.h"

namespace ostrel {
namespace {

using testutil::Eventually;
using testutil::Gate;

TEST(Closure, RunsSmallAndLargeCallablesAndFreesTheirCapturesOnce) {
  auto token = std::make_shared<int>(7);
  int sum = 0;
  {
    Closure small([token, &sum] { sum += *token; });
    std::array<char, 200> big{};
    big[199] = 3;
    Closure large([token, big, &sum] { sum += big[199]; });
    EXPECT_EQ(token.use_count(), 3);
    Closure moved = std::move(small);
    EXPECT_FALSE(small);  // NOLINT: a moved-from closure is empty
    Closure moved_large;
    moved_large = std::move(large);
    EXPECT_EQ(token.use_count(), 3);  // moves neither copy nor drop the captures
    moved();
    moved_large();
    moved_large();
    EXPECT_EQ(sum, 7 + 3 + 3);
    moved = nullptr;
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Closure, HoldsMoveOnlyCapturesAndIsEmptyForNullFunctions) {
  auto p = std::make_unique<int>(5);
  int got = 0;
  Closure c([p = std::move(p), &got] { got = *p; });
  c();
  EXPECT_EQ(got, 5);

  void (*null_fn)() = nullptr;
  EXPECT_FALSE(Closure(null_fn));
  EXPECT_FALSE(Closure(std::function<void()>()));
  EXPECT_FALSE(Closure(nullptr));
  EXPECT_FALSE(Closure());
  EXPECT_TRUE(Closure(std::function<void()>([] {})));
}

std::unique_ptr<gotask::TaskPool> SmallPool(int min, int max) {
  auto pool = gotask::NewTaskPool(64);
  pool->SetWorkMin(min);
  pool->SetWorkMax(max);
  pool->RunMinWorkers();
  return pool;
}

TEST(SerialExecutor, KeepsEachQueuesOrderUnderEightProducers) {
  constexpr int kProducers = 8;
  constexpr int kQueues = 4;
  constexpr int kEach = 500;
  auto pool = SmallPool(3, 8);
  struct Track {
    std::atomic<int> running{0};
    std::array<int, kProducers> last{};  // only the queue's own functions touch it
  };
  std::vector<std::unique_ptr<SerialExecutor>> queues;
  std::array<Track, kQueues> tracks;
  for (int q = 0; q < kQueues; q++) {
    queues.push_back(std::make_unique<SerialExecutor>(*pool));
    tracks[q].last.fill(-1);
  }
  std::atomic<int> overlaps{0}, out_of_order{0}, ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        const int q = (i + p) % kQueues;
        Track* t = &tracks[q];
        Error err = queues[q]->Post([&, t, p, i] {
          if (t->running.fetch_add(1) != 0) overlaps++;
          if (t->last[p] >= i) out_of_order++;
          t->last[p] = i;
          ran++;
          t->running.fetch_sub(1);
        });
        ASSERT_EQ(err, nullptr);
      }
    });
  }
  for (auto& t : producers)
    t.join();
  for (auto& q : queues)
    EXPECT_TRUE(q->Stop());
  EXPECT_EQ(ran.load(), kProducers * kEach);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
}

TEST(SerialExecutor, RefusesAfterStopAndEmptyFunctions) {
  auto pool = SmallPool(1, 2);
  SerialExecutor serial(*pool);
  EXPECT_EQ(serial.Post(Closure()), ErrEmptyClosure());
  EXPECT_TRUE(serial.Stop());
  std::atomic<bool> ran{false};
  EXPECT_EQ(serial.Post([&] { ran = true; }), ErrExecutorStopped());
  EXPECT_EQ(serial.Pending(), 0u);
  EXPECT_FALSE(ran.load());
}

TEST(SerialExecutor, StopWaitsForEveryAcceptedFunction) {
  auto pool = SmallPool(1, 4);
  SerialExecutor serial(*pool);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_EQ(serial.Post([&] { gate.Wait(); }), nullptr);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(serial.Post([&] { ran++; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return serial.Pending() == 100u; }));  // the first is taken

  int ran_when_stopped = -1;
  std::thread stopper([&] {
    ASSERT_TRUE(serial.Stop());
    ran_when_stopped = ran.load();
  });
  // Stop has begun once posts are refused; what it accepted before still waits at the gate.
  ASSERT_TRUE(Eventually([&] { return serial.Post([] {}) == ErrExecutorStopped(); }));
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran_when_stopped, 100);
}

TEST(SerialExecutor, StopFromItsOwnFunctionIsRefusedAndAPanicSkipsOneFunction) {
  auto pool = SmallPool(1, 2);
  SerialExecutor serial(*pool);
  std::atomic<int> stop_result{-1};
  std::atomic<int> after{0};
  ASSERT_EQ(serial.Post([&] { stop_result = serial.Stop() ? 1 : 0; }), nullptr);
  ASSERT_EQ(serial.Post([] { throw Panic("serial boom"); }), nullptr);
  ASSERT_EQ(serial.Post([&] { after++; }), nullptr);
  EXPECT_TRUE(serial.Stop());
  EXPECT_EQ(stop_result.load(), 0);
  EXPECT_EQ(after.load(), 1);
}

TEST(SerialExecutor, APostThatTheParentRefusesRunsOnThePostingThread) {
  auto pool = SmallPool(1, 2);
  pool->Close();
  SerialExecutor serial(*pool);
  std::thread::id ran_on;
  ASSERT_EQ(serial.Post([&] { ran_on = std::this_thread::get_id(); }), nullptr);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(serial.Pending(), 0u);
}

TEST(SerialExecutor, AFunctionMayDestroyItsOwnExecutorAndTheRestStillRuns) {
  auto pool = SmallPool(1, 2);
  auto serial = std::make_unique<SerialExecutor>(*pool);
  std::atomic<int> ran{0};
  Gate gate;
  ASSERT_EQ(serial->Post([&] { gate.Wait(); }), nullptr);
  ASSERT_EQ(serial->Post([&] { serial.reset(); }), nullptr);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(serial->Post([&] { ran++; }), nullptr);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 10; }));
}

TEST(TaskPoolExecutor, PostsRunAndAreRefusedOnceClosed) {
  auto pool = SmallPool(1, 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(pool->Post([&] { ran++; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 10; }));
  EXPECT_EQ(pool->Post(Closure()), ErrEmptyClosure());
  pool->Close();
  EXPECT_EQ(pool->Post([&] { ran++; }), ErrExecutorStopped());
}

// A pool of one worker held by a gate, with its 4 places of queue taken, on a manual clock.
class FullTaskPool : public ::testing::Test {
 protected:
  void SetUp() override {
    gotask::TaskPoolOptions options;
    options.clock = &clock_;
    pool_ = gotask::NewTaskPool(1, options);  // room for 4 items
    pool_->SetWorkMin(0);
    pool_->SetWorkMax(1);
    pool_->RunMinWorkers();
    ASSERT_EQ(pool_->Post([this] { gate_.Wait(); }), nullptr);
    ASSERT_TRUE(Eventually([&] { return pool_->BusyCnt() == 1; }));
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(pool_->Post([] {}), nullptr);
  }
  void TearDown() override {
    gate_.Open();
    pool_->Close();  // before the gate goes
  }

  ManualClock clock_;
  Gate gate_;
  std::unique_ptr<gotask::TaskPool> pool_;
};

TEST_F(FullTaskPool, RefusesAPostAfterThePostTimeOut) {
  testutil::ClockPump pump(clock_, std::chrono::milliseconds(100));
  EXPECT_EQ(pool_->Post([] {}), ErrExecutorFull());
  pump.Stop();
}

// An I/O thread neither waits for room nor runs a refused drain itself: the drain waits on the
// hand-over thread until the pool has room.
TEST_F(FullTaskPool, ANoWaitThreadIsRefusedAtOnceAndItsSerialDrainIsHandedOver) {
  // The clock never moves: a post that waited for room would never return.
  SerialExecutor serial(*pool_);
  std::atomic<std::thread::id> ran_on{};
  std::thread::id io_thread;
  std::shared_ptr<SerialQueue> bounded;
  std::thread([&] {
    MarkNoWaitThread();
    io_thread = std::this_thread::get_id();
    EXPECT_EQ(pool_->Post([] {}), ErrExecutorFull());
    EXPECT_EQ(serial.Post([&] { ran_on = std::this_thread::get_id(); }), nullptr);
    bounded = SerialQueue::Make(*pool_, 1, clock_);
    EXPECT_EQ(bounded->Push([] {}), SerialQueue::PushResult::kQueued);
    EXPECT_EQ(bounded->Push([] {}, clock_.Mono() + std::chrono::seconds(1)),
              SerialQueue::PushResult::kFull);
    bounded->Close();
  }).join();
  EXPECT_EQ(ran_on.load(), std::thread::id());
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return ran_on.load() != std::thread::id(); }));
  EXPECT_NE(ran_on.load(), io_thread);
  EXPECT_TRUE(serial.Stop());
  // The pool goes only once the hand-over thread is done posting to it: it takes the queues
  // in order, and lets go of the last one once its post has returned.
  ASSERT_TRUE(Eventually([&] { return bounded.use_count() == 1; }));
  bounded.reset();
}

// Work that waits for other work posted after it must not wait behind blocked threads.
TEST(BlockingExecutor, GrowsWhileWorkWaitsSoBlockedFunctionsCannotStarveTheRest) {
  constexpr int kWaiters = 24;  // more than the fixed threads
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < kWaiters; i++) {
    ASSERT_EQ(BlockingExecutor().Post([&] {
      std::unique_lock lock(mu);
      started++;
      cv.notify_all();
      cv.wait(lock, [&] { return started >= kWaiters; });
      done++;
    }),
              nullptr);
  }
  EXPECT_TRUE(Eventually([&] { return done.load() == kWaiters; }));
  // Without growth the rest are let go here, so nothing outlives the test's variables.
  {
    std::lock_guard lock(mu);
    started = 2 * kWaiters;
    cv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == kWaiters; }));
}

}  // namespace
}  // namespace ostrel
