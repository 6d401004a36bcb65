// The system clock and the manual clock of tests.
#include "ostrel/clock.h"

namespace ostrel {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

void Clock::Sleep(Duration d) {
  Mutex mu;
  std::condition_variable cv;
  MutexLock lock(mu);
  WaitFor(cv, lock.Native(), d, [] { return false; });
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock(Time start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(1)) {}

Time ManualClock::Now() const {
  MutexLock lock(mu_);
  return wall_;
}

MonoTime ManualClock::Mono() const {
  MutexLock lock(mu_);
  return mono_;
}

bool ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            MonoTime deadline, const std::function<bool()>& pred) {
  while (!pred()) {
    if (Mono() >= deadline) return false;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void ManualClock::Advance(Duration d) {
  MutexLock lock(mu_);
  wall_ = wall_.Add(d);
  mono_ += d;
}

}  // namespace ostrel
