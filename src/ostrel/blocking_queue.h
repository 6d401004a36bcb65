// BlockingQueue: a bounded first-in, first-out queue between threads, with waits that time
// out on an injectable clock and a Close that ends every wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/panic.h"
#include "ostrel/ring_buffer.h"

namespace ostrel {

template <class T>
class BlockingQueue {
 public:
  // capacity: the most values the queue holds (at least 1).
  explicit BlockingQueue(std::size_t capacity, Clock& clock = SystemClock())
      : capacity_(capacity), clock_(clock) {
    if (capacity == 0) throw Panic("BlockingQueue: capacity must be at least 1");
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Each push takes the value only when it succeeds; false when the queue is closed (or
  // stayed full until the deadline).
  template <class U>
  bool Push(U&& v) {
    WakeAfterUnlock wake{not_empty_};
    MutexLock lock(mu_);
    ++push_waiters_;
    not_full_.wait(lock.Native(), [this] {
      mu_.AssertHeld();
      return closed_ || items_.size() < capacity_;
    });
    --push_waiters_;
    return Put(std::forward<U>(v), wake);
  }
  template <class U>
  bool PushFor(U&& v, Duration timeout) {
    return PushUntil(std::forward<U>(v), clock_.Mono() + timeout);
  }
  template <class U>
  bool PushUntil(U&& v, MonoTime deadline) {
    WakeAfterUnlock wake{not_empty_};
    MutexLock lock(mu_);
    ++push_waiters_;
    clock_.WaitUntil(not_full_, lock.Native(), deadline, [this] {
      mu_.AssertHeld();
      return closed_ || items_.size() < capacity_;
    });
    --push_waiters_;
    return Put(std::forward<U>(v), wake);
  }
  template <class U>
  bool TryPush(U&& v) {
    WakeAfterUnlock wake{not_empty_};
    MutexLock lock(mu_);
    return Put(std::forward<U>(v), wake);
  }

  // Each pop gives the oldest value; nothing when the queue is closed and empty (or stayed
  // empty until the deadline). Values queued before Close are still handed out.
  std::optional<T> Pop() {
    WakeAfterUnlock wake{not_full_};
    MutexLock lock(mu_);
    ++pop_waiters_;
    not_empty_.wait(lock.Native(), [this] {
      mu_.AssertHeld();
      return closed_ || !items_.empty();
    });
    --pop_waiters_;
    return Take(wake);
  }
  std::optional<T> PopFor(Duration timeout) { return PopUntil(clock_.Mono() + timeout); }
  std::optional<T> PopUntil(MonoTime deadline) {
    WakeAfterUnlock wake{not_full_};
    MutexLock lock(mu_);
    ++pop_waiters_;
    clock_.WaitUntil(not_empty_, lock.Native(), deadline, [this] {
      mu_.AssertHeld();
      return closed_ || !items_.empty();
    });
    --pop_waiters_;
    return Take(wake);
  }
  std::optional<T> TryPop() {
    WakeAfterUnlock wake{not_full_};
    MutexLock lock(mu_);
    return Take(wake);
  }

  // Refuses further pushes and wakes every waiter.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Wakes one waiter of the other side, when one waits, as it goes out of scope: declared
  // before the lock, that is once the lock is released (woken under it, the waiter would
  // only block on the lock again).
  struct WakeAfterUnlock {
    std::condition_variable& cv;
    bool needed = false;
    ~WakeAfterUnlock() {
      if (needed) cv.notify_one();
    }
  };

  template <class U>
  bool Put(U&& v, WakeAfterUnlock& wake) PEX_REQUIRES(mu_) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.emplace_back(std::forward<U>(v));
    wake.needed = pop_waiters_ > 0;
    return true;
  }
  std::optional<T> Take(WakeAfterUnlock& wake) PEX_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(items_.take_front());
    wake.needed = push_waiters_ > 0;
    return v;
  }

  const std::size_t capacity_;
  Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  RingBuffer<T> items_ PEX_GUARDED_BY(mu_);  // a steady stream of values allocates nothing
  bool closed_ PEX_GUARDED_BY(mu_) = false;
  int push_waiters_ PEX_GUARDED_BY(mu_) = 0;
  int pop_waiters_ PEX_GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel
