// AtomicSnapshot: an immutable value shared by pointer and replaced whole, which readers
// take without a mutex: the cell's one-word flag is held only for the pointer copy. It does
// what std::atomic<std::shared_ptr> does, with the release ordering on the reader's side
// that GCC 12's version lacks (ThreadSanitizer reports a race on it).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace ostrel {

template <class T>
class AtomicSnapshot {
 public:
  AtomicSnapshot() = default;
  explicit AtomicSnapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  AtomicSnapshot(const AtomicSnapshot&) = delete;
  AtomicSnapshot& operator=(const AtomicSnapshot&) = delete;

  std::shared_ptr<const T> Load() const {
    Acquire();
    std::shared_ptr<const T> copy = value_;
    Release();
    return copy;
  }

  // The old value is let go outside the flag.
  void Store(std::shared_ptr<const T> value) {
    Acquire();
    value_.swap(value);
    Release();
  }

 private:
  void Acquire() const {
    for (int spins = 0; busy_.test_and_set(std::memory_order_acquire); ++spins) {
      while (busy_.test(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void Release() const { busy_.clear(std::memory_order_release); }

  mutable std::atomic_flag busy_;
  std::shared_ptr<const T> value_;
};

}  // namespace ostrel
