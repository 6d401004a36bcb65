// Serial queues: a push that finds no drain scheduled posts one to the parent; the drain runs
// the queue dry and clears the flag under the lock, so no accepted function is left behind.
#include "ostrel/serial_queue.h"

#include <utility>

namespace ostrel {
namespace {

// The queue whose function this thread is running: Stop called from there would wait for
// itself.
thread_local const SerialQueue* serial_queue_running_here = nullptr;

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::Make(Executor& parent, std::size_t capacity, Clock& clock,
                                               JobGuard guard) {
  return std::make_shared<SerialQueue>(parent, capacity, clock, guard);
}

SerialQueue::SerialQueue(Executor& parent, std::size_t capacity, Clock& clock, JobGuard guard)
    : parent_(parent), clock_(clock), guard_(guard), capacity_(capacity) {}

SerialQueue::PushResult SerialQueue::Push(Closure fn, std::optional<MonoTime> deadline) {
  MutexLock lock(mu_);
  if (capacity_ != 0 && !stopped_ && items_.size() >= capacity_ && deadline) {
    clock_.WaitUntil(not_full_, lock.Native(), *deadline, [this] {
      mu_.AssertHeld();
      return stopped_ || items_.size() < capacity_;
    });
  }
  if (stopped_) return PushResult::kStopped;
  if (capacity_ != 0 && items_.size() >= capacity_) return PushResult::kFull;
  items_.push_back(std::move(fn));
  pushed_.fetch_add(1, std::memory_order_relaxed);
  if (draining_) return PushResult::kQueued;
  draining_ = true;
  lock.Unlock();
  // The drain holds the queue, so its owner may let go of it while functions wait.
  if (parent_.Post([self = shared_from_this()] { self->Drain(); })) Drain();
  return PushResult::kQueued;
}

void SerialQueue::Drain() {
  const SerialQueue* outer = std::exchange(serial_queue_running_here, this);
  MutexLock lock(mu_);
  while (!items_.empty()) {
    Closure fn = items_.take_front();
    popped_.fetch_add(1, std::memory_order_relaxed);
    if (capacity_ != 0) not_full_.notify_one();
    lock.Unlock();
    guard_([&fn] { fn(); });
    fn = nullptr;  // its captures go before the next function runs
    lock.Lock();
  }
  draining_ = false;
  drained_.notify_all();
  serial_queue_running_here = outer;
}

bool SerialQueue::Stop() {
  if (RunningHere()) return false;
  MutexLock lock(mu_);
  stopped_ = true;
  not_full_.notify_all();
  drained_.wait(lock.Native(), [this] {
    mu_.AssertHeld();
    return !draining_;
  });
  return true;
}

void SerialQueue::Close() {
  MutexLock lock(mu_);
  stopped_ = true;
  not_full_.notify_all();
}

bool SerialQueue::Stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

bool SerialQueue::RunningHere() const {
  return serial_queue_running_here == this;
}

}  // namespace ostrel
