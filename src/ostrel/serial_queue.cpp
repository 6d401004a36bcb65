// Serial queues: a push that finds no drain scheduled posts one to the parent; the drain runs
// the queue dry and clears the flag under the lock, so no accepted function is left behind.
#include "ostrel/serial_queue.h"

#include <chrono>
#include <deque>
#include <thread>
#include <utility>

namespace ostrel {
namespace {

// The queue whose function this thread is running: Stop called from there would wait for
// itself.
thread_local const SerialQueue* serial_queue_running_here = nullptr;

}  // namespace

// One process-wide thread, started on first use, that takes the drains an I/O thread could
// not post. Each queue waits here at most once (its drain flag stays set), so the list is
// bounded by the queues that exist.
class DrainHandOver {
 public:
  static DrainHandOver& Get() {
    static auto* handover = new DrainHandOver;
    return *handover;
  }

  void Add(std::shared_ptr<SerialQueue> queue) {
    MutexLock lock(mu_);
    waiting_.push_back(std::move(queue));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();  // lives as long as the process, as the pool
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    MutexLock lock(mu_);
    for (;;) {
      cv_.wait(lock.Native(), [this] {
        mu_.AssertHeld();
        return !waiting_.empty();
      });
      std::shared_ptr<SerialQueue> queue = std::move(waiting_.front());
      waiting_.pop_front();
      lock.Unlock();
      queue->PostDrainWaiting();
      queue.reset();
      lock.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SerialQueue>> waiting_ PEX_GUARDED_BY(mu_);
  bool started_ PEX_GUARDED_BY(mu_) = false;
};

std::shared_ptr<SerialQueue> SerialQueue::Make(Executor& parent, std::size_t capacity, Clock& clock,
                                               JobGuard guard) {
  return std::make_shared<SerialQueue>(parent, capacity, clock, guard);
}

SerialQueue::SerialQueue(Executor& parent, std::size_t capacity, Clock& clock, JobGuard guard)
    : parent_(parent), clock_(clock), guard_(guard), capacity_(capacity) {}

SerialQueue::PushResult SerialQueue::Push(Closure fn, std::optional<MonoTime> deadline) {
  MutexLock lock(mu_);
  // A thread that must not wait (an I/O thread) is refused at once instead.
  if (capacity_ != 0 && !stopped_ && items_.size() >= capacity_ && deadline && !IsNoWaitThread()) {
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
  if (!parent_.Post([self = shared_from_this()] { self->Drain(); })) return PushResult::kQueued;
  if (IsNoWaitThread()) {
    DrainHandOver::Get().Add(shared_from_this());
  } else {
    Drain();
  }
  return PushResult::kQueued;
}

void SerialQueue::PostDrainWaiting() {
  for (;;) {
    Error err = parent_.Post([self = shared_from_this()] { self->Drain(); });
    if (!err) return;
    if (err != ErrExecutorFull()) return Drain();
    // A parent that refuses without waiting would make this a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
