// AtomicSnapshot: a shared pointer replaced whole and read without a mutex (a one-word flag
// is held only for the pointer copy); the project's one stand-in for std::atomic<shared_ptr>.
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
  explicit AtomicSnapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSnapshot(const AtomicSnapshot&) = delete;
  AtomicSnapshot& operator=(const AtomicSnapshot&) = delete;

  std::shared_ptr<T> Load() const {
    Acquire();
    std::shared_ptr<T> copy = value_;
    Release();
    return copy;
  }

  // The old value is let go outside the flag.
  void Store(std::shared_ptr<T> value) { (void)Exchange(std::move(value)); }

  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    Acquire();
    value_.swap(value);
    Release();
    return value;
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
  std::shared_ptr<T> value_;
};

}  // namespace ostrel
