// Taking a tick moves the next one to the first grid point after now, so a late reader gets
// one tick for all that it missed, as a timer channel with a buffer of one does.
#include "ostrel/ticker.h"

#include "ostrel/panic.h"

namespace ostrel {

Ticker::Ticker(Duration period, Clock& clock) : clock_(clock) {
  if (period <= Duration::zero()) throw Panic("non-positive interval for NewTicker");
  MutexLock lock(mu_);
  period_ = period;
  next_ = clock_.Mono() + period_;
}

bool Ticker::TakeLocked() {
  MonoTime now = clock_.Mono();
  if (stopped_ || now < next_) return false;
  next_ += period_ * (1 + (now - next_) / period_);
  return true;
}

bool Ticker::Wait() {
  MutexLock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    if (TakeLocked()) return true;
    std::uint64_t resets = resets_;
    clock_.WaitUntil(cv_, lock.Native(), next_, [&] {
      mu_.AssertHeld();
      return stopped_ || resets_ != resets;
    });
  }
}

bool Ticker::TryTick() {
  MutexLock lock(mu_);
  return TakeLocked();
}

MonoTime Ticker::NextTick() const {
  MutexLock lock(mu_);
  return next_;
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) throw Panic("non-positive interval for Ticker.Reset");
  MutexLock lock(mu_);
  period_ = period;
  next_ = clock_.Mono() + period_;
  stopped_ = false;
  resets_++;
  cv_.notify_all();
}

void Ticker::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace ostrel
