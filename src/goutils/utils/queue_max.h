// QueueMax: an unlocked first-in, first-out queue of values that drops its oldest item when
// a push finds it full; its owner uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/dlinklist.h"
#include "ostrel/value.h"

namespace goutils::utils {

class QueueMax {
 public:
  // Called with each item that leaves the queue (pop, overflow, removal in Range).
  using RemoveFunc = std::function<void(QueueMax&, const ostrel::Value&)>;
  using MatchFunc = std::function<bool(const ostrel::Value& older, const ostrel::Value& newer)>;
  using Visitor = std::function<bool(int, ostrel::Value&, bool&)>;

  // A negative maximum never drops; 0 keeps only the newest item.
  explicit QueueMax(std::int64_t max_queue_size) : max_queue_size_(max_queue_size) {}
  QueueMax(const QueueMax&) = delete;
  QueueMax& operator=(const QueueMax&) = delete;

  void Push(ostrel::Value item);
  std::optional<ostrel::Value> Pop();
  std::optional<ostrel::Value> Peek() const;
  // The newest item, with the cursor set on it; then FetchPre walks towards the oldest.
  std::optional<ostrel::Value> FetchLast();
  std::optional<ostrel::Value> FetchPre();
  // match(older, newer) over the consecutive pairs of the newest n items, newest pair first,
  // until one answers false; false when n is 1 or less or fewer than n items are queued.
  bool CheckMatchN(int n, const MatchFunc& match);
  // Visits oldest first; an item whose flag the visitor sets is removed. False stops.
  void Range(const Visitor& visitor);
  // Every item, oldest first.
  std::vector<ostrel::Value> PeekAll() const { return dlist_.List(); }
  std::vector<ostrel::Value> PeekLast() const { return dlist_.List(); }

  std::int32_t Count() const { return dlist_.Count(); }
  std::int64_t GetMaxQueueSize() const { return max_queue_size_; }
  QueueMax& ConfigMaxQueueSize(std::int64_t n) {
    max_queue_size_ = n;
    return *this;
  }

  RemoveFunc OnRemoveFunc;

 private:
  void Removed(ostrel::DLinkNodeRef<ostrel::Value> node);

  ostrel::DLinklist dlist_;
  std::int64_t max_queue_size_;
};

inline std::shared_ptr<QueueMax> NewQueueMax(std::int64_t max_queue_size) {
  return std::make_shared<QueueMax>(max_queue_size);
}

}  // namespace goutils::utils
