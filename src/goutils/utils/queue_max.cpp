// The bounded queue: pooled list nodes, an overflow that drops the oldest item, and the
// removal hook called after each item has left the list.
#include "goutils/utils/queue_max.h"

#include <utility>

namespace goutils::utils {

void QueueMax::Removed(ostrel::DLinkNodeRef<ostrel::Value> node) {
  ostrel::Value item = std::move(node->Value);
  node.reset();
  if (OnRemoveFunc) OnRemoveFunc(*this, item);
}

void QueueMax::Push(ostrel::Value item) {
  if (max_queue_size_ >= 0 && dlist_.Count() >= max_queue_size_) {
    if (auto oldest = dlist_.RemoveFirst()) Removed(std::move(oldest));
  }
  dlist_.Append(ostrel::NewDlinknodeFromPool(std::move(item)));
}

std::optional<ostrel::Value> QueueMax::Pop() {
  auto node = dlist_.RemoveFirst();
  if (node == nullptr) return std::nullopt;
  ostrel::Value item = node->Value;
  Removed(std::move(node));
  return item;
}

std::optional<ostrel::Value> QueueMax::Peek() const {
  auto* node = dlist_.First();
  if (node == nullptr) return std::nullopt;
  return node->Value;
}

std::optional<ostrel::Value> QueueMax::FetchLast() {
  auto* node = dlist_.SeekLast();
  if (node == nullptr) return std::nullopt;
  return node->Value;
}

std::optional<ostrel::Value> QueueMax::FetchPre() {
  auto* node = dlist_.FetchPre();
  if (node == nullptr) return std::nullopt;
  return node->Value;
}

bool QueueMax::CheckMatchN(int n, const MatchFunc& match) {
  if (n <= 1 || dlist_.Count() < n) return false;
  bool ok = false;
  auto* newer = dlist_.Tail()->Pre();
  for (int pair = 0; pair < n - 1; pair++) {
    auto* older = newer->Pre();
    ok = match(older->Value, newer->Value);
    if (!ok) break;
    newer = older;
  }
  return ok;
}

void QueueMax::Range(const Visitor& visitor) {
  dlist_.RangeEx(visitor,
                 [this](ostrel::DLinkNodeRef<ostrel::Value> node) { Removed(std::move(node)); });
}

}  // namespace goutils::utils
