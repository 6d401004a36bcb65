// Timer: an interval timer over a time wheel whose runs of an older configuration end
// themselves; WaitWithTimeout: a counter a thread can wait on with a time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/utils/time_wheel.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace goutils::utils {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Runs on `wheel`, the default wheel when null; made by NewTimer.
  explicit Timer(TimeWheel* wheel = nullptr);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // intervaltype 0: every interval from now; 1: on whole multiples of the interval since the
  // epoch. An interval of 0 or less closes the timer (true). Otherwise true when the
  // interval or the type changed, which starts a new task; the old one ends at its next due
  // time without calling OnTimer.
  bool ConfigInterval(ostrel::Duration interval, int intervaltype);
  // Ends the current task; a later ConfigInterval starts the timer again.
  void Close();
  ostrel::Duration GetInterval() const { return interval_; }
  std::uint32_t ObjectDNA() const { return object_dna_; }
  ostrel::Time LastExecT() const;

  // Set before the first ConfigInterval.
  std::int8_t SkipFirstTime = 1;  // 1: a relative timer first runs one interval after start
  std::string Name;
  ostrel::Value Tag;
  std::function<void(const ostrel::Value& tag)> OnTimer;
  ostrel::Value TrigID;  // the task id on the wheel; "timer_<object number>" when unset

 private:
  TimeWheel& Wheel() const;
  void RestartInterval();

  TimeWheel* wheel_;
  const std::uint32_t object_dna_;
  int intervaltype_ = 0;
  std::atomic<std::int32_t> interval_dna_{0};
  ostrel::Duration interval_{0};
  mutable ostrel::Mutex last_mu_;
  ostrel::Time last_exec_t_ PEX_GUARDED_BY(last_mu_);
};

std::shared_ptr<Timer> NewTimer(TimeWheel* wheel = nullptr);

// A count raised by Add and lowered by Done that WaitFor polls every 100 ms.
class WaitWithTimeout {
 public:
  explicit WaitWithTimeout(ostrel::Clock& clock = ostrel::SystemClock()) : clock_(clock) {}
  void Add(std::int32_t n) { cnt_.fetch_add(n); }
  void Done() { cnt_.fetch_sub(1); }
  std::int32_t Count() const { return cnt_.load(); }
  // True once the count is 0 or less, false when more than `timeout` has passed; checks
  // after each 100 ms sleep, so it sleeps at least once.
  bool WaitFor(ostrel::Duration timeout);

 private:
  ostrel::Clock& clock_;
  std::atomic<std::int32_t> cnt_{0};
};

}  // namespace goutils::utils
