// DLinklist: an unlocked, intrusive doubly linked list with fixed head and tail sentinels,
// a cursor and a process-wide pool of reusable nodes (one pool per value type).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace ostrel {

template <class T>
class DLinklistT;
template <class T>
class SyncQueueT;

// Node ownership: a node from NewDlinknodeFromPool goes back with release2Pool once it is
// unlinked; a node from NewDlinknode belongs to the caller's unique_ptr; a node made by
// AppendValue belongs to its list while linked. RemoveFirst, RemoveLast and RangeEx hand a
// removed node over as a DLinkNodeRef, which disposes of it (DLinkNodeT::Free) unless the
// caller releases it; after Remove(node) the caller disposes of the node it passed. A list
// disposes of the nodes still linked when it is destroyed.
template <class T>
class DLinkNodeT {
 public:
  static constexpr std::uint8_t kHeadTag = 255;
  static constexpr std::uint8_t kTailTag = 254;

  explicit DLinkNodeT(T value = T{}) : Value(std::move(value)) {}
  DLinkNodeT(const DLinkNodeT&) = delete;
  DLinkNodeT& operator=(const DLinkNodeT&) = delete;

  // The following node: the tail sentinel after the last real node, null on the tail.
  DLinkNodeT* Next() const { return next_; }
  DLinkNodeT* Pre() const { return pre_; }
  // The list the node was last inserted into.
  DLinklistT<T>* Owner() const { return owner_; }
  std::uint8_t Tag() const { return tag_; }
  // 0: made directly; 1: taken from the pool; 2: in the pool.
  std::int32_t PoolFlag() const { return poolflag_.load(); }

  // Gives a node taken from the pool back to it: only the first release of a pooled node
  // does anything. The caller unlinks the node first.
  void release2Pool();
  // Disposes of an unlinked node the caller owns: releases a pooled node, deletes a node
  // made by AppendValue, leaves any other alone.
  static void Free(DLinkNodeT* node);

  T Value;

 private:
  friend class DLinklistT<T>;
  friend class SyncQueueT<T>;
  template <class U>
  friend DLinkNodeT<U>* NewDlinknodeFromPoolT(U value);

  std::uint8_t tag_ = 0;
  DLinklistT<T>* owner_ = nullptr;
  DLinkNodeT* pre_ = nullptr;
  DLinkNodeT* next_ = nullptr;
  std::atomic<std::int32_t> poolflag_{0};
  bool listmade_ = false;
  std::uint64_t gen_ = 0;  // counts takes from the pool, to tell a reused node apart
};

template <class T>
struct DLinkNodeFree {
  void operator()(DLinkNodeT<T>* node) const { DLinkNodeT<T>::Free(node); }
};
template <class T>
using DLinkNodeRef = std::unique_ptr<DLinkNodeT<T>, DLinkNodeFree<T>>;

namespace detail {

// The free nodes of one value type; safe for any number of threads.
template <class T>
class DLinkNodePool {
 public:
  static constexpr std::size_t kMaxFree = 16384;

  static DLinkNodePool& Instance() {
    static auto* pool = new DLinkNodePool();
    return *pool;
  }
  DLinkNodeT<T>* Get() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        DLinkNodeT<T>* node = free_.back();
        free_.pop_back();
        return node;
      }
    }
    return new DLinkNodeT<T>();
  }
  void Put(DLinkNodeT<T>* node) {
    {
      MutexLock lock(mu_);
      if (free_.size() < kMaxFree) {
        free_.push_back(node);
        return;
      }
    }
    delete node;
  }
  std::size_t FreeCount() {
    MutexLock lock(mu_);
    return free_.size();
  }

 private:
  Mutex mu_;
  std::vector<DLinkNodeT<T>*> free_ PEX_GUARDED_BY(mu_);
};

}  // namespace detail

template <class T>
DLinkNodeT<T>* NewDlinknodeFromPoolT(T value) {
  DLinkNodeT<T>* node = detail::DLinkNodePool<T>::Instance().Get();
  node->poolflag_.store(1);
  node->gen_++;
  node->owner_ = nullptr;
  node->pre_ = node->next_ = nullptr;
  node->Value = std::move(value);
  return node;
}

template <class T>
void DLinkNodeT<T>::release2Pool() {
  std::int32_t in_use = 1;
  if (!poolflag_.compare_exchange_strong(in_use, 2)) return;
  Value = T{};
  detail::DLinkNodePool<T>::Instance().Put(this);
}

template <class T>
void DLinkNodeT<T>::Free(DLinkNodeT* node) {
  if (node == nullptr) return;
  if (node->poolflag_.load() == 1) {
    node->release2Pool();
  } else if (node->listmade_ && node->poolflag_.load() == 0) {
    delete node;
  }
}

// No lock: the caller serialises every use, cursor included.
template <class T>
class DLinklistT {
 public:
  using Node = DLinkNodeT<T>;

  DLinklistT() : fixed_head_(SentinelValue("fixHead")), fixed_tail_(SentinelValue("fixTail")) {
    fixed_head_.tag_ = Node::kHeadTag;
    fixed_tail_.tag_ = Node::kTailTag;
    head_ = &fixed_head_;
    tail_ = &fixed_tail_;
    head_->next_ = tail_;
    tail_->pre_ = head_;
    cursor_ = head_;
  }
  DLinklistT(const DLinklistT&) = delete;
  DLinklistT& operator=(const DLinklistT&) = delete;
  ~DLinklistT() {
    while (RemoveFirst() != nullptr) {
    }
  }

  Node* Head() const { return head_; }
  Node* Tail() const { return tail_; }

  // The node must be linked in no list.
  void InsertToFirst(Node* node) { LinkAfter(head_, node); }
  void Append(Node* node) { LinkAfter(tail_->pre_, node); }
  void AppendValue(T value) {
    Node* node = new Node(std::move(value));
    node->listmade_ = true;
    Append(node);
  }

  // False, changing nothing, for a node that is not linked in this list.
  bool Remove(Node* node) {
    if (cnt_ == 0 || node == nullptr || node->pre_ == nullptr || node->next_ == nullptr ||
        node->owner_ != this) {
      return false;
    }
    if (cursor_ == node) cursor_ = node->next_;
    node->pre_->next_ = node->next_;
    node->next_->pre_ = node->pre_;
    node->pre_ = node->next_ = nullptr;
    cnt_--;
    return true;
  }
  DLinkNodeRef<T> RemoveFirst() {
    if (cnt_ == 0) return nullptr;
    Node* node = head_->next_;
    Remove(node);
    return DLinkNodeRef<T>(node);
  }
  DLinkNodeRef<T> RemoveLast() {
    if (cnt_ == 0) return nullptr;
    Node* node = tail_->pre_;
    Remove(node);
    return DLinkNodeRef<T>(node);
  }
  Node* First() const { return cnt_ == 0 ? nullptr : head_->next_; }
  std::int32_t Count() const { return cnt_; }

  Node* SeekFirst() {
    if (cnt_ == 0) {
      cursor_ = head_;
      return nullptr;
    }
    return cursor_ = head_->next_;
  }
  Node* SeekLast() {
    if (cnt_ == 0) {
      cursor_ = tail_;
      return nullptr;
    }
    return cursor_ = tail_->pre_;
  }
  Node* FetchNext() {
    if (cursor_ == tail_ || cursor_->next_ == tail_) {
      cursor_ = tail_;
      return nullptr;
    }
    return cursor_ = cursor_->next_;
  }
  Node* FetchPre() {
    if (cursor_ == head_ || cursor_->pre_ == head_) {
      cursor_ = head_;
      return nullptr;
    }
    return cursor_ = cursor_->pre_;
  }

  std::vector<T> List() const {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(cnt_));
    for (Node* n = head_->next_; n != tail_; n = n->next_)
      out.push_back(n->Value);
    return out;
  }
  std::vector<Node*> Nodes() const {
    std::vector<Node*> out;
    out.reserve(static_cast<std::size_t>(cnt_));
    for (Node* n = head_->next_; n != tail_; n = n->next_)
      out.push_back(n);
    return out;
  }

  // Calls fn for every value, first to last; returns how many calls answered true. The
  // callback must not unlink nodes.
  int Range(const std::function<bool(T&)>& fn) {
    int hits = 0;
    for (Node* n = head_->next_; n != tail_;) {
      bool ok = fn(n->Value);
      n = n->next_;
      if (ok) hits++;
    }
    return hits;
  }

  // Walks first to last with an index; a node whose callback sets the flag is removed and
  // handed to `removed` (disposed of when there is none). Stops at the first false answer
  // and returns that node's index, else the number of nodes visited.
  int RangeEx(const std::function<bool(int, T&, bool&)>& fn,
              const std::function<void(DLinkNodeRef<T>)>& removed = nullptr) {
    int index = 0;
    for (Node* n = head_->next_; n != tail_; index++) {
      bool del = false;
      bool go_on = fn(index, n->Value, del);
      Node* next = n->next_;
      if (del && Remove(n)) {
        DLinkNodeRef<T> ref(n);
        if (removed) removed(std::move(ref));
      }
      if (!go_on) return index;
      n = next;
    }
    return index;
  }

 private:
  static T SentinelValue(const char* text) {
    if constexpr (std::is_constructible_v<T, const char*>) {
      return T(text);
    } else {
      return T{};
    }
  }
  void LinkAfter(Node* at, Node* node) {
    node->owner_ = this;
    node->pre_ = at;
    node->next_ = at->next_;
    at->next_->pre_ = node;
    at->next_ = node;
    cnt_++;
  }

  Node fixed_head_;
  Node fixed_tail_;
  Node* head_;
  Node* tail_;
  Node* cursor_;
  std::int32_t cnt_ = 0;
};

// The list and nodes of any values.
using DLinkNode = DLinkNodeT<Value>;
using DLinklist = DLinklistT<Value>;

inline std::unique_ptr<DLinkNode> NewDlinknode(Value value) {
  return std::make_unique<DLinkNode>(std::move(value));
}
inline DLinkNode* NewDlinknodeFromPool(Value value) {
  return NewDlinknodeFromPoolT<Value>(std::move(value));
}
inline std::unique_ptr<DLinklist> NewDlinklist() {
  return std::make_unique<DLinklist>();
}

}  // namespace ostrel
