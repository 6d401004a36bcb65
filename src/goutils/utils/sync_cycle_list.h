// SyncCycleList: the thread-safe list of a plug-in's newest messages (1024 by default); the
// oldest entry goes when a push passes the maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/dlinklist.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

class SyncCycleList : public ostrel::Object {
 public:
  // Entries never change once pushed, so walks share them instead of copying the values.
  using Entry = std::shared_ptr<const ostrel::Args>;
  using Visitor = std::function<bool(const ostrel::Args&)>;

  static constexpr std::int32_t kDefaultMaxSize = 1024;

  SyncCycleList() = default;
  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;

  // Appends one entry holding the values, then drops the oldest entries beyond the maximum.
  template <class... A>
  void Push(A&&... values) {
    PushArgs(ostrel::Args{ostrel::Value(std::forward<A>(values))...});
  }
  void PushArgs(ostrel::Args values);
  // Pushes the single text "[<local time>]<message>".
  template <class... A>
  void LogMsg(std::string_view format, const A&... args) {
    PushMsg(ostrel::Sprintf(format, args...));
  }
  void PushMsg(std::string_view msg);

  std::optional<ostrel::Args> PeekFirst() const;
  // Removes the oldest entry and hands it to OnRemoveEvent (when set) after the removal.
  std::optional<ostrel::Args> RemoveFirst();

  // Visit a copy of the entries, oldest or newest first, with no lock held, so a visitor may
  // change the list. Both return the visitor calls made, the one that answered false included.
  int Range(const Visitor& visitor) const;
  int RangeDesc(const Visitor& visitor) const;

  // Removes every entry one at a time; the number removed.
  int Clear();
  std::int32_t Count() const { return cnt_.load(std::memory_order_relaxed); }
  // 0 or less: no maximum. The list is trimmed at the next push.
  SyncCycleList& ConfigMaxSize(std::int32_t n) {
    max_size_.store(n);
    return *this;
  }
  std::int32_t MaxSize() const { return max_size_.load(); }

  // Called with an entry removed by RemoveFirst (trimming included); set before sharing.
  std::function<void(const ostrel::Args&)> OnRemoveEvent;

 private:
  std::vector<Entry> Snapshot() const;
  Entry TakeFirst();

  mutable ostrel::SharedMutex lock_;
  ostrel::DLinklistT<Entry> dlist_ PEX_GUARDED_BY(lock_);
  std::atomic<std::int32_t> cnt_{0};
  std::atomic<std::int32_t> max_size_{kDefaultMaxSize};
};

inline std::shared_ptr<SyncCycleList> NewSyncCycleList() {
  return std::make_shared<SyncCycleList>();
}

}  // namespace goutils::utils
