// Wait group, bounded blocking queue and ticker; waits with time-outs run on a manual clock
// moved by a helper thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel/blocking_queue.h"
#include "ostrel/ticker.h"
#include "ostrel/wait_group.h"
#include "testutil/threads.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    wg.Add(1);
    threads.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads)
    t.join();
  EXPECT_THROW(wg.Done(), Panic);
}

TEST(BlockingQueue, BoundedFifoWithTimeouts) {
  ManualClock clock;
  BlockingQueue<std::unique_ptr<int>> q(2, clock);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(q.Push(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(q.TryPush(std::move(third)));
  EXPECT_NE(third, nullptr);  // a refused value stays with the caller

  testutil::ClockPump pump(clock, milliseconds(100));
  EXPECT_FALSE(q.PushFor(std::move(third), milliseconds(500)));  // full until the deadline
  pump.Stop();
  EXPECT_EQ(**q.Pop(), 1);
  EXPECT_TRUE(q.PushFor(std::move(third), milliseconds(500)));
  EXPECT_EQ(**q.Pop(), 2);
  EXPECT_EQ(**q.PopFor(milliseconds(1)), 3);

  testutil::ClockPump pump2(clock, milliseconds(100));
  EXPECT_FALSE(q.PopFor(milliseconds(300)).has_value());
  pump2.Stop();
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BlockingQueue, CloseEndsWaitsAndDrains) {
  BlockingQueue<int> q(1);
  std::thread consumer([&] {
    EXPECT_EQ(q.Pop(), 7);
    EXPECT_EQ(q.Pop(), std::nullopt);  // woken by Close
  });
  EXPECT_TRUE(q.Push(7));
  while (q.Size() != 0)
    std::this_thread::yield();
  q.Close();
  consumer.join();
  EXPECT_FALSE(q.Push(8));
  EXPECT_TRUE(q.Closed());

  BlockingQueue<int> r(1);
  r.Push(1);
  std::thread producer([&] { EXPECT_FALSE(r.Push(2)); });  // waits for room, then closed
  std::this_thread::sleep_for(milliseconds(5));
  r.Close();
  producer.join();
  EXPECT_EQ(r.Pop(), 1);  // queued before Close: still handed out
  EXPECT_EQ(r.Pop(), std::nullopt);
  EXPECT_THROW(BlockingQueue<int>(0), Panic);
}

TEST(Ticker, MissedTicksCollapseIntoOne) {
  ManualClock clock;
  Ticker t(milliseconds(100), clock);
  MonoTime start = clock.Mono();
  EXPECT_FALSE(t.TryTick());
  clock.Advance(milliseconds(99));
  EXPECT_FALSE(t.TryTick());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(t.TryTick());
  EXPECT_FALSE(t.TryTick());
  // Three ticks pass unread: one is pending, and the grid stays at multiples of 100 ms.
  clock.Advance(milliseconds(350));
  EXPECT_TRUE(t.TryTick());
  EXPECT_FALSE(t.TryTick());
  EXPECT_EQ(t.NextTick(), start + milliseconds(500));
  clock.Advance(milliseconds(50));
  EXPECT_TRUE(t.Wait());  // at once: the 500 ms tick is due

  testutil::ClockPump pump(clock, milliseconds(10));
  EXPECT_TRUE(t.Wait());
  pump.Stop();
  EXPECT_GE(clock.Mono(), start + milliseconds(600));

  t.Reset(milliseconds(30));
  EXPECT_EQ(t.NextTick(), clock.Mono() + milliseconds(30));
  EXPECT_THROW(Ticker(Duration::zero(), clock), Panic);
}

TEST(Ticker, StopWakesWaiter) {
  ManualClock clock;
  Ticker t(std::chrono::hours(1), clock);
  std::thread waiter([&] { EXPECT_FALSE(t.Wait()); });
  std::this_thread::sleep_for(milliseconds(5));
  t.Stop();
  waiter.join();
  clock.Advance(std::chrono::hours(2));
  EXPECT_FALSE(t.TryTick());
}

}  // namespace
}  // namespace ostrel
