// RingBuffer: a first-in, first-out sequence in one array that grows by doubling, so a queue
// that is pushed and popped in a steady state allocates nothing (a deque frees and takes
// blocks as it goes). Not locked: the queues that use it hold their own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace ostrel {

template <class T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(RingBuffer&& other) noexcept
      : slots_(std::move(other.slots_)),
        cap_(std::exchange(other.cap_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    slots_ = std::move(other.slots_);
    cap_ = std::exchange(other.cap_, 0);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }

  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) Grow();
    T& slot = slots_[(head_ + size_) & (cap_ - 1)];
    slot = T(std::forward<A>(args)...);
    size_++;
    return slot;
  }
  void push_back(T v) { emplace_back(std::move(v)); }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  // The i-th value from the oldest; i must be below size().
  T& operator[](std::size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }
  // Moves the oldest value out.
  T take_front() {
    T v = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) & (cap_ - 1);
    size_--;
    return v;
  }
  void pop_front() { (void)take_front(); }

  // Gives the room back once empty when it grew beyond `keep` slots (after a burst).
  void ShrinkIfEmpty(std::size_t keep) {
    if (size_ == 0 && cap_ > keep) {
      slots_.reset();
      cap_ = 0;
      head_ = 0;
    }
  }

 private:
  void Grow() {
    const std::size_t cap = cap_ == 0 ? 16 : 2 * cap_;
    auto slots = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; i++)
      slots[i] = std::move(slots_[(head_ + i) & (cap_ - 1)]);
    slots_ = std::move(slots);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ostrel
