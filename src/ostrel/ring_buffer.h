// RingBuffer: a first-in, first-out sequence in one array that grows by doubling, so a queue
// that is pushed and popped in a steady state allocates nothing (a deque frees and takes
// blocks as it goes). Slots are raw storage: values are built on push and destroyed on pop,
// so room costs nothing until used. Not locked: its users hold their own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace ostrel {

template <class T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(RingBuffer&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        cap_(std::exchange(other.cap_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      slots_ = std::exchange(other.slots_, nullptr);
      cap_ = std::exchange(other.cap_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() { Release(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }

  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) Grow();
    T* slot = std::construct_at(At(size_), std::forward<A>(args)...);
    size_++;
    return *slot;
  }
  void push_back(T v) { emplace_back(std::move(v)); }

  T& front() { return *At(0); }
  const T& front() const { return *At(0); }
  // Moves the oldest value out.
  T take_front() {
    T* slot = At(0);
    T v = std::move(*slot);
    std::destroy_at(slot);
    head_ = (head_ + 1) & (cap_ - 1);
    size_--;
    return v;
  }
  void pop_front() {
    std::destroy_at(At(0));
    head_ = (head_ + 1) & (cap_ - 1);
    size_--;
  }

  // Gives the room back when empty and larger than `keep` slots (after a burst).
  void ShrinkIfEmpty(std::size_t keep) {
    if (size_ == 0 && cap_ > keep) Release();
  }

 private:
  T* At(std::size_t i) const { return std::launder(slots_ + ((head_ + i) & (cap_ - 1))); }

  void Grow() {
    const std::size_t cap = cap_ == 0 ? 16 : 2 * cap_;
    T* slots = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; i++) {
      T* from = At(i);
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }

  void Release() {
    while (size_ > 0)
      pop_front();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = nullptr;
    cap_ = 0;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ostrel
