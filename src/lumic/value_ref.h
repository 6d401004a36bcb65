// The counted reference to a value-tree node and the interface of objects that stand for a
// node, without the node itself: headers that only hold or pass nodes include this one.
#pragma once

#include <cstddef>
#include <utility>

namespace lumic {

class NuboValue;
class ValueCache;

namespace detail {
void Retain(NuboValue* n);
void Drop(NuboValue* n);
// Keeps a node that belongs to no tree alive for a while (the last 64 of the thread).
void KeepOrphan(NuboValue* n);
}  // namespace detail

// An owning reference to a node. Nodes drawn from a value cache count on their cache, the
// others on themselves; the shared read-only nodes are not counted.
class ValueRef {
 public:
  ValueRef() = default;
  ValueRef(std::nullptr_t) {}
  explicit ValueRef(NuboValue* n) : p_(n) { detail::Retain(p_); }
  ValueRef(const ValueRef& o) : p_(o.p_) { detail::Retain(p_); }
  ValueRef(ValueRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ValueRef& operator=(ValueRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ValueRef() { detail::Drop(p_); }

  NuboValue* get() const { return p_; }
  NuboValue* operator->() const { return p_; }
  NuboValue& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ValueRef& a, const ValueRef& b) { return a.p_ == b.p_; }

 private:
  NuboValue* p_ = nullptr;
};

// An object that stands for a node of a document, such as a document handle: the encoder
// links that node, as it does a reference to a node.
class NuboValueHolder {
 public:
  virtual ~NuboValueHolder() = default;
  // The node, or null for a handle that views none.
  virtual NuboValue* HeldNuboValue() const = 0;
};

}  // namespace lumic
