// SharedCell: a shared pointer read on hot paths and replaced rarely. Readers take a copy
// without locking; a writer swaps in the new pointer and frees the old one once no reader
// is in the middle of copying it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace plg::plgbase {

template <class T>
class SharedCell {
 public:
  explicit SharedCell(std::shared_ptr<T> value) : cur_(new std::shared_ptr<T>(std::move(value))) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;
  ~SharedCell() { delete cur_.load(); }

  std::shared_ptr<T> Load() const {
    readers_.fetch_add(1);
    std::shared_ptr<T> out = *cur_.load();
    readers_.fetch_sub(1, std::memory_order_release);
    return out;
  }

  // Writers are serialised by the caller.
  void Store(std::shared_ptr<T> value) {
    auto* fresh = new std::shared_ptr<T>(std::move(value));
    std::shared_ptr<T>* old = cur_.exchange(fresh);
    // A reader that found `old` registered itself before it looked, so it is counted here.
    while (readers_.load() != 0)
      std::this_thread::yield();
    delete old;
  }

 private:
  std::atomic<std::shared_ptr<T>*> cur_;
  mutable std::atomic<std::int64_t> readers_{0};
};

}  // namespace plg::plgbase
