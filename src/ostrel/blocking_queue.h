// BlockingQueue: a bounded first-in, first-out queue between threads, with waits that time
// out on an injectable clock and a Close that ends every wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "ostrel/clock.h"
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
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    return Put(std::forward<U>(v));
  }
  template <class U>
  bool PushFor(U&& v, Duration timeout) {
    return PushUntil(std::forward<U>(v), clock_.Mono() + timeout);
  }
  template <class U>
  bool PushUntil(U&& v, MonoTime deadline) {
    std::unique_lock lock(mu_);
    clock_.WaitUntil(not_full_, lock, deadline,
                     [this] { return closed_ || items_.size() < capacity_; });
    return Put(std::forward<U>(v));
  }
  template <class U>
  bool TryPush(U&& v) {
    std::lock_guard lock(mu_);
    return Put(std::forward<U>(v));
  }

  // Each pop gives the oldest value; nothing when the queue is closed and empty (or stayed
  // empty until the deadline). Values queued before Close are still handed out.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return Take();
  }
  std::optional<T> PopFor(Duration timeout) { return PopUntil(clock_.Mono() + timeout); }
  std::optional<T> PopUntil(MonoTime deadline) {
    std::unique_lock lock(mu_);
    clock_.WaitUntil(not_empty_, lock, deadline, [this] { return closed_ || !items_.empty(); });
    return Take();
  }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return Take();
  }

  // Refuses further pushes and wakes every waiter.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  template <class U>
  bool Put(U&& v) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.emplace_back(std::forward<U>(v));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> Take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(items_.take_front());
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  RingBuffer<T> items_;  // a steady stream of values allocates nothing
  bool closed_ = false;
};

}  // namespace ostrel
