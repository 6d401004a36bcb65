// The injectable clock: wall time, monotonic time and timed waits. Timers, wheels, cron and
// clean-ups take a Clock so that tests can move time forward instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ostrel/mutex.h"
#include "ostrel/time.h"

namespace ostrel {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // Waits on `cv` (with `lock` held on entry and return) until `pred` holds or the clock
  // reaches `deadline`; returns pred().
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         MonoTime deadline, const std::function<bool()>& pred) = 0;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
               const std::function<bool()>& pred) {
    return WaitUntil(cv, lock, Mono() + d, pred);
  }
  // Sleeps until the clock has moved on by `d`.
  void Sleep(Duration d);
};

// The real clocks of the system.
Clock& SystemClock();

// A clock that moves only when told to. Waits poll it in short real-time slices, so a
// waiter wakes within a millisecond or so of an Advance that passes its deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::Unix(1700000000, 0));
  Time Now() const override;
  MonoTime Mono() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                 const std::function<bool()>& pred) override;
  void Advance(Duration d);

 private:
  mutable Mutex mu_;
  Time wall_ PEX_GUARDED_BY(mu_);
  MonoTime mono_ PEX_GUARDED_BY(mu_);
};

}  // namespace ostrel
