// SafeList: a list of values under a reader/writer lock, walked on a copy so that the
// callback may change the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

template <class T>
class BasicSafeList {
 public:
  BasicSafeList() { list_.reserve(kReserve); }
  BasicSafeList(const BasicSafeList&) = delete;
  BasicSafeList& operator=(const BasicSafeList&) = delete;

  void Add(T value) {
    ostrel::WriterLock lock(mu_);
    list_.push_back(std::move(value));
  }

  // Appends the value unless an equal one is present; true when appended.
  bool AddIfNoExists(T value) {
    ostrel::WriterLock lock(mu_);
    if (std::find(list_.begin(), list_.end(), value) != list_.end()) return false;
    list_.push_back(std::move(value));
    return true;
  }

  // Removes the first equal value, keeping the order of the rest.
  bool Remove(const T& value) {
    T removed;
    {
      ostrel::WriterLock lock(mu_);
      auto it = std::find(list_.begin(), list_.end(), value);
      if (it == list_.end()) return false;
      removed = std::move(*it);
      list_.erase(it);
    }
    return true;
  }

  bool Exists(const T& value) const {
    ostrel::ReaderLock lock(mu_);
    return std::find(list_.begin(), list_.end(), value) != list_.end();
  }

  int Count() const {
    ostrel::ReaderLock lock(mu_);
    return static_cast<int>(list_.size());
  }

  void Clear() {
    std::vector<T> old;
    old.reserve(kReserve);
    {
      ostrel::WriterLock lock(mu_);
      old.swap(list_);
    }
  }

  template <class F>
  void ForEach(F&& fn) const {
    for (const T& v : Snapshot())
      fn(v);
  }

  // Calls fn first to last until it returns false.
  template <class F>
  void Range(F&& fn) const {
    for (const T& v : Snapshot()) {
      if (!fn(v)) return;
    }
  }

 private:
  static constexpr std::size_t kReserve = 1024;

  std::vector<T> Snapshot() const {
    ostrel::ReaderLock lock(mu_);
    return list_;
  }

  mutable ostrel::SharedMutex mu_;
  std::vector<T> list_ PEX_GUARDED_BY(mu_);
};

using SafeList = BasicSafeList<ostrel::Value>;

inline std::shared_ptr<SafeList> NewSafeList() {
  return std::make_shared<SafeList>();
}

}  // namespace goutils::utils
