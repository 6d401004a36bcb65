// Interval timers on a manual-clock wheel (first run, reconfiguration, closing, aligned
// runs) and the counter that a thread waits on with a time limit.
#include "goutils/utils/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/format.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;
using ostrel::Time;
using testing_rig::WheelRig;

struct TimerCalls {
  std::vector<Time> at;
  std::vector<ostrel::Value> tags;
};

std::shared_ptr<Timer> CountingTimer(WheelRig& rig, TimerCalls& calls) {
  auto timer = NewTimer(rig.tw.get());
  timer->Tag = ostrel::Value("tag");
  timer->OnTimer = [&rig, &calls](const ostrel::Value& tag) {
    calls.at.push_back(rig.clock.Now());
    calls.tags.push_back(tag);
  };
  return timer;
}

TEST(Timer, ARelativeTimerFirstRunsOneIntervalAfterStart) {
  WheelRig rig;
  rig.Start();
  const Time t0 = rig.clock.Now();
  TimerCalls calls;
  auto timer = CountingTimer(rig, calls);
  EXPECT_TRUE(timer->ConfigInterval(30s, 0));
  EXPECT_FALSE(timer->ConfigInterval(30s, 0));  // unchanged
  EXPECT_EQ(timer->GetInterval(), 30s);
  EXPECT_EQ(timer->TrigID, ostrel::Value(ostrel::Sprintf("timer_%d", timer->ObjectDNA())));
  rig.Step(650);
  EXPECT_EQ(calls.at, (std::vector<Time>{t0.Add(30s), t0.Add(60s)}));
  EXPECT_EQ(calls.tags, (std::vector<ostrel::Value>{"tag", "tag"}));
  EXPECT_EQ(timer->LastExecT(), t0.Add(60s));

  // Closing: no further call, and the task leaves the wheel at its next due time.
  EXPECT_TRUE(timer->ConfigInterval(0s, 0));
  rig.Step(300);
  EXPECT_EQ(calls.at.size(), 2u);
  EXPECT_EQ(rig.tw->TaskCount(), 0);

  // The same interval again starts the timer again.
  EXPECT_TRUE(timer->ConfigInterval(30s, 0));
  rig.Step(300);
  EXPECT_EQ(calls.at.size(), 3u);
}

TEST(Timer, ReconfiguringReplacesTheRunningTask) {
  WheelRig rig;
  rig.Start();
  const Time t0 = rig.clock.Now();
  TimerCalls calls;
  auto timer = CountingTimer(rig, calls);
  timer->SkipFirstTime = 0;  // first run one second after start
  ASSERT_TRUE(timer->ConfigInterval(5s, 0));
  rig.Step(20);
  EXPECT_EQ(calls.at, (std::vector<Time>{t0.Add(1s)}));
  ASSERT_TRUE(timer->ConfigInterval(3s, 0));
  rig.Step(60);  // to t0 + 8 s
  // The new task starts one second after the change; the 5 s task's run at t0 + 6 s finds
  // a newer generation and ends without calling.
  EXPECT_EQ(calls.at, (std::vector<Time>{t0.Add(1s), t0.Add(3s), t0.Add(6s)}));
  EXPECT_EQ(rig.tw->TaskCount(), 1);
}

TEST(Timer, AnAlignedTimerRunsOnMultiplesOfItsInterval) {
  WheelRig rig(100ms, Time::Date(2024, 3, 5, 12, 0, 1, 0, ostrel::Location::UTC()));
  rig.Start();
  TimerCalls calls;
  auto timer = CountingTimer(rig, calls);
  ASSERT_TRUE(timer->ConfigInterval(5s, 1));
  rig.Step(120);  // 12:00:02 to 12:00:14
  ASSERT_EQ(calls.at.size(), 2u);
  EXPECT_EQ(calls.at[0].Second(), 5);
  EXPECT_EQ(calls.at[1].Second(), 10);
}

TEST(Timer, ATimerThatIsGoneEndsItsTask) {
  WheelRig rig;
  rig.Start();
  TimerCalls calls;
  {
    auto timer = CountingTimer(rig, calls);
    timer->ConfigInterval(1s, 0);
  }
  rig.Step(12);
  EXPECT_TRUE(calls.at.empty());
  EXPECT_EQ(rig.tw->TaskCount(), 0);
}

// Runs WaitFor on a thread and moves the clock by 100 ms for each of its sleeps.
struct WaitOutcome {
  bool result;
  int sleeps;
};
WaitOutcome RunWait(WaitWithTimeout& w, testing_rig::WheelTestClock& clock,
                    ostrel::Duration timeout) {
  std::atomic<bool> done{false};
  bool result = false;
  const std::uint64_t before = clock.Entries();
  std::thread waiter([&] {
    result = w.WaitFor(timeout);
    done.store(true);
  });
  int sleeps = 0;
  for (;;) {
    // Each sleep is one wait on the clock, which ends only when the clock moves.
    bool ok = testing_rig::Eventually(
        [&] { return done.load() || clock.Entries() > before + static_cast<unsigned>(sleeps); });
    EXPECT_TRUE(ok);
    if (done.load() || !ok) break;
    sleeps++;
    clock.Advance(100ms);
  }
  while (!done.load()) {  // only after a failure: let the waiter finish
    clock.Advance(timeout);
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  return {result, sleeps};
}

TEST(WaitWithTimeout, PollsTheCountEvery100ms) {
  testing_rig::WheelTestClock clock;
  WaitWithTimeout w(clock);
  WaitOutcome zero = RunWait(w, clock, 1s);
  EXPECT_TRUE(zero.result);
  EXPECT_EQ(zero.sleeps, 1);

  w.Add(1);
  WaitOutcome stuck = RunWait(w, clock, 1s);
  EXPECT_FALSE(stuck.result);
  EXPECT_EQ(stuck.sleeps, 11);  // more than 1 s has passed after the eleventh

  w.Add(1);
  std::thread finisher([&] {
    w.Done();
    w.Done();
  });
  finisher.join();
  EXPECT_EQ(w.Count(), 0);
  EXPECT_TRUE(RunWait(w, clock, 1s).result);
}

}  // namespace
}  // namespace goutils::utils
