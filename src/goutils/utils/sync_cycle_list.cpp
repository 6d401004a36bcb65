// The bounded message list: entries live in pooled list nodes; walks copy the entry pointers
// under the read lock and call the visitor outside it.
#include "goutils/utils/sync_cycle_list.h"

#include <vector>

#include "ostrel/timeutil.h"

namespace goutils::utils {

void SyncCycleList::PushArgs(ostrel::Args values) {
  auto* node =
      ostrel::NewDlinknodeFromPoolT<Entry>(std::make_shared<const ostrel::Args>(std::move(values)));
  {
    ostrel::WriterLock lock(lock_);
    dlist_.Append(node);
    cnt_.store(dlist_.Count(), std::memory_order_relaxed);
  }
  for (;;) {
    std::int32_t max = max_size_.load();
    if (max <= 0 || Count() <= max) return;
    if (TakeFirst() == nullptr) return;
  }
}

void SyncCycleList::PushMsg(std::string_view msg) {
  std::string text;
  text.reserve(msg.size() + 21);
  text.append("[").append(ostrel::NowString()).append("]").append(msg);
  PushArgs(ostrel::Args{ostrel::Value(std::move(text))});
}

std::optional<ostrel::Args> SyncCycleList::PeekFirst() const {
  Entry entry;
  {
    ostrel::ReaderLock lock(lock_);
    auto* node = dlist_.First();
    if (node == nullptr) return std::nullopt;
    entry = node->Value;
  }
  return *entry;
}

SyncCycleList::Entry SyncCycleList::TakeFirst() {
  Entry entry;
  {
    ostrel::WriterLock lock(lock_);
    ostrel::DLinkNodeRef<Entry> node = dlist_.RemoveFirst();
    if (node == nullptr) return nullptr;
    entry = std::move(node->Value);
    cnt_.store(dlist_.Count(), std::memory_order_relaxed);
  }
  if (OnRemoveEvent) OnRemoveEvent(*entry);
  return entry;
}

std::optional<ostrel::Args> SyncCycleList::RemoveFirst() {
  Entry entry = TakeFirst();
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

std::vector<SyncCycleList::Entry> SyncCycleList::Snapshot() const {
  ostrel::ReaderLock lock(lock_);
  return dlist_.List();
}

int SyncCycleList::Range(const Visitor& visitor) const {
  int calls = 0;
  for (const Entry& e : Snapshot()) {
    calls++;
    if (!visitor(*e)) break;
  }
  return calls;
}

int SyncCycleList::RangeDesc(const Visitor& visitor) const {
  std::vector<Entry> entries = Snapshot();
  int calls = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    calls++;
    if (!visitor(**it)) break;
  }
  return calls;
}

int SyncCycleList::Clear() {
  int removed = 0;
  while (TakeFirst() != nullptr) {
    removed++;
  }
  return removed;
}

}  // namespace goutils::utils
