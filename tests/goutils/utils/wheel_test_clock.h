// Test rig for time wheels: a manual clock that wakes its waiters when it moves, and a wheel
// driven tick by tick on it with due tasks run directly on the wheel's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/time_wheel.h"
#include "ostrel/clock.h"
#include "testutil/threads.h"

namespace goutils::utils::testing_rig {

// ManualClock polls every millisecond; this one also notifies the waiters when it advances,
// so a test can step a wheel through thousands of ticks quickly.
class WheelTestClock final : public ostrel::ManualClock {
 public:
  using ManualClock::ManualClock;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 ostrel::MonoTime deadline, const std::function<bool()>& pred) override {
    {
      std::lock_guard g(mu_);
      waiters_.push_back(&cv);
      entries_++;
    }
    bool ok = ManualClock::WaitUntil(cv, lock, deadline, pred);
    std::lock_guard g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &cv));
    return ok;
  }
  void Advance(ostrel::Duration d) {
    ManualClock::Advance(d);
    std::lock_guard g(mu_);
    for (auto* cv : waiters_)
      cv->notify_all();
  }
  std::size_t Waiters() const {
    std::lock_guard g(mu_);
    return waiters_.size();
  }
  // Waits begun so far.
  std::uint64_t Entries() const {
    std::lock_guard g(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::condition_variable*> waiters_;
  std::uint64_t entries_ = 0;
};

using ::testutil::Eventually;

// A started wheel past its first whole second: tick 1 has been served at Start0().
class WheelRig {
 public:
  explicit WheelRig(ostrel::Duration rollt = std::chrono::milliseconds(100),
                    ostrel::Time start = ostrel::Time::Unix(1700000000, 0), int slots = 1024)
      : clock(start), tw(NewTWEx(rollt, slots, clock)) {
    tw->ConfigExecTaskFunc([](const TWTaskRecRef& rec) { rec->DoTask(); });
  }
  ~WheelRig() { tw.reset(); }

  // Starts the wheel and moves the clock past its wait for the next whole second and on to
  // a tick.
  void Start() {
    tw->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Waiters() > 0; }));
    clock.Advance(std::max<ostrel::Duration>(std::chrono::seconds(1), tw->RollTime()));
    ASSERT_TRUE(Eventually([&] { return tw->Ticks() == 1; }));
    start0 = clock.Now();
  }
  // Moves the clock one tick at a time, each served before the next.
  void Step(std::int64_t n = 1) {
    for (std::int64_t i = 0; i < n; i++) {
      std::uint64_t want = tw->Ticks() + 1;
      clock.Advance(tw->RollTime());
      ASSERT_TRUE(Eventually([&] { return tw->Ticks() >= want; })) << "tick " << want;
    }
  }
  // A one-shot task that records when it ran.
  TWTaskFunc Recorder(std::string name) {
    return [this, name] {
      std::lock_guard g(mu);
      runs.emplace_back(name, clock.Now());
    };
  }
  std::vector<ostrel::Time> RunsOf(const std::string& name) {
    std::lock_guard g(mu);
    std::vector<ostrel::Time> out;
    for (auto& [n, t] : runs)
      if (n == name) out.push_back(t);
    return out;
  }

  WheelTestClock clock;
  std::unique_ptr<TimeWheel> tw;
  ostrel::Time start0;
  std::mutex mu;
  std::vector<std::pair<std::string, ostrel::Time>> runs;
};

}  // namespace goutils::utils::testing_rig
