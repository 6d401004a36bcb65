// SyncQueue: an unbounded first-in, first-out queue on a DLinklist with pooled nodes,
// guarded by one read-write lock; no callback runs under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/dlinklist.h"
#include "ostrel/mutex.h"

namespace ostrel {

template <class T>
class SyncQueueT {
 public:
  using Node = DLinkNodeT<T>;

  SyncQueueT() = default;
  SyncQueueT(const SyncQueueT&) = delete;
  SyncQueueT& operator=(const SyncQueueT&) = delete;

  void Push(T value) {
    Node* node = NewDlinknodeFromPoolT<T>(std::move(value));
    WriterLock lock(lock_);
    dlist_.Append(node);
  }

  // The oldest value, removed; nothing when the queue is empty.
  std::optional<T> Pop() {
    WriterLock lock(lock_);
    DLinkNodeRef<T> node = dlist_.RemoveFirst();
    if (node == nullptr) return std::nullopt;
    std::optional<T> value(std::move(node->Value));
    node->Value = T{};
    return value;
  }

  std::optional<T> Peek() const {
    ReaderLock lock(lock_);
    Node* node = dlist_.First();
    if (node == nullptr) return std::nullopt;
    return node->Value;
  }

  std::int32_t Count() const {
    ReaderLock lock(lock_);
    return dlist_.Count();
  }

  void Reset() {
    WriterLock lock(lock_);
    while (dlist_.RemoveFirst() != nullptr) {
    }
  }

  // Pops up to max values one at a time and hands each to fn; stops after a false answer
  // (that value stays popped). Returns the number popped.
  int PopTaskArgMaxFunc(int max, const std::function<bool(T&)>& fn) {
    int popped = 0;
    while (popped < max) {
      std::optional<T> value = Pop();
      if (!value) break;
      popped++;
      if (!fn(*value)) break;
    }
    return popped;
  }

  // Calls fn(index, value, delete flag) for a snapshot of the queue, first to last, with no
  // lock held. A set flag removes that entry if it is still queued; false stops the walk.
  void Range(const std::function<bool(int, T&, bool&)>& fn) {
    struct Entry {
      Node* node;
      std::uint64_t gen;
      T value;
    };
    std::vector<Entry> snapshot;
    {
      ReaderLock lock(lock_);
      snapshot.reserve(static_cast<std::size_t>(dlist_.Count()));
      for (Node* n = dlist_.Head()->Next(); n != dlist_.Tail(); n = n->Next()) {
        snapshot.push_back({n, n->gen_, n->Value});
      }
    }
    for (std::size_t i = 0; i < snapshot.size(); i++) {
      bool del = false;
      bool go_on = fn(static_cast<int>(i), snapshot[i].value, del);
      if (del) RemoveIfQueued(snapshot[i].node, snapshot[i].gen);
      if (!go_on) return;
    }
  }

 private:
  // The node may have been popped (and even reused) since the snapshot: look for it among
  // the linked nodes instead of reading it.
  void RemoveIfQueued(Node* target, std::uint64_t gen) {
    WriterLock lock(lock_);
    for (Node* n = dlist_.Head()->Next(); n != dlist_.Tail(); n = n->Next()) {
      if (n != target) continue;
      if (n->gen_ != gen) return;
      dlist_.Remove(n);
      n->Value = T{};
      n->release2Pool();
      return;
    }
  }

  mutable SharedMutex lock_;
  DLinklistT<T> dlist_ PEX_GUARDED_BY(lock_);
};

using SyncQueue = SyncQueueT<Value>;

inline std::unique_ptr<SyncQueue> NewSyncQueue() {
  return std::make_unique<SyncQueue>();
}

}  // namespace ostrel
