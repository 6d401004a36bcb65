// WaitGroup counting under a mutex; waiters wake when the count reaches zero, and a count
// below zero panics.
#include "ostrel/wait_group.h"

#include "ostrel/panic.h"

namespace ostrel {

void WaitGroup::Add(std::int64_t delta) {
  MutexLock lock(mu_);
  if (count_ + delta < 0) throw Panic("sync: negative WaitGroup counter");
  count_ += delta;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  cv_.wait(lock.Native(), [this] {
    mu_.AssertHeld();
    return count_ == 0;
  });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration limit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock.Native(), limit, [this] {
    mu_.AssertHeld();
    return count_ == 0;
  });
}

std::int64_t WaitGroup::Count() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace ostrel
