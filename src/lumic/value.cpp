// The node itself: keys, the shared read-only nodes, constructors, emptying, navigation by
// key, index and path, iteration and removal.
#include "lumic/value.h"

#include <cstring>

#include "Tessaly/numparse.h"

namespace lumic {
namespace {

// The five shared read-only nodes, made once and never destroyed.
struct SharedNodes {
  NuboValue nodes[5] = {NuboValue(ValueType::Null, true), NuboValue(ValueType::True, true),
                        NuboValue(ValueType::False, true), NuboValue(ValueType::NaN, true),
                        NuboValue(ValueType::Inf, true)};
};

NuboValue* SharedNodeArray() {
  static SharedNodes* shared = new SharedNodes;
  return shared->nodes;
}

// Texts bigger than this are freed when a node drops its text, smaller ones keep their room.
constexpr std::size_t kKeepTextRoom = 1024;

}  // namespace

// --- KeyText ---

void KeyText::SetExternal(const char* p, std::size_t n, unsigned char mode) {
  __builtin_memcpy(buf_, &p, sizeof p);
  __builtin_memcpy(buf_ + 8, &n, sizeof n);
  buf_[kModeByte] = static_cast<char>(mode);
}

KeyText KeyText::View(std::string_view s) {
  KeyText k;
  k.SetExternal(s.data(), s.size(), kView);
  return k;
}

KeyText KeyText::Copy(std::string_view s) {
  KeyText k;
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(k.buf_, s.data(), s.size());
    k.buf_[kModeByte] = static_cast<char>(s.size());
  } else {
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    k.SetExternal(p, s.size(), kHeap);
  }
  return k;
}

KeyText::KeyText(KeyText&& o) noexcept {
  std::memcpy(buf_, o.buf_, sizeof buf_);
  o.buf_[kModeByte] = 0;
}

KeyText& KeyText::operator=(KeyText&& o) noexcept {
  if (this != &o) {
    Free();
    std::memcpy(buf_, o.buf_, sizeof buf_);
    o.buf_[kModeByte] = 0;
  }
  return *this;
}

// --- shared nodes and constructors ---

NuboValue* SharedValue(ValueType kind) {
  return &SharedNodeArray()[static_cast<int>(kind) - static_cast<int>(ValueType::Null)];
}

ValueRef NewValue(ValueType kind) {
  if (IsSharedKind(kind)) return ValueRef(SharedValue(kind));
  auto* n = new NuboValue;
  n->Reset(kind);
  return ValueRef(n);
}

ValueRef NewObject(bool use_cache) {
  return use_cache ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
}

NuboValue* NuboValue::Orphan(ValueType kind) {
  auto* n = new NuboValue;
  n->Reset(kind);
  detail::KeepOrphan(n);
  return n;
}

NuboValue::~NuboValue() {
  ReleasePairs(false);
  ReleaseElements(false);
}

// --- links between a parent and its children ---

void NuboValue::ReleasePairs(bool keep_storage) {
  std::vector<strkv>& kvs = fobject_.kvs_;
  if (kvs.empty() && (keep_storage || kvs.capacity() == 0)) return;
  for (strkv& kv : kvs)
    Unlink(kv.V);
  if (keep_storage || cache_) {
    kvs.clear();
  } else {
    std::vector<strkv>().swap(kvs);
  }
}

void NuboValue::ReleaseElements(bool keep_storage) {
  if (farr_.empty() && (keep_storage || farr_.capacity() == 0)) return;
  for (NuboValue* e : farr_)
    Unlink(e);
  if (keep_storage || cache_) {
    farr_.clear();
  } else {
    std::vector<NuboValue*>().swap(farr_);
  }
}

void NuboValue::DropText() {
  str_ = {};
  if (own_.capacity() > kKeepTextRoom) {
    std::string().swap(own_);
  } else {
    own_.clear();
  }
}

void NuboValue::PutTextCopy(std::string_view v) {
  own_.assign(v.data(), v.size());
  str_ = own_;
}

// --- state ---

std::int64_t NuboValue::Count() const {
  if (type_ == ValueType::Object) return static_cast<std::int64_t>(fobject_.kvs_.size());
  if (type_ == ValueType::Array) return static_cast<std::int64_t>(farr_.size());
  return 0;
}

void NuboValue::Reset(ValueType kind) {
  if (ReadOnly()) return;
  type_ = kind;
  ext_ = 0;
  if (kind == ValueType::Object) {
    ReleasePairs(true);
    if (fobject_.kvs_.capacity() == 0) fobject_.kvs_.reserve(8);
    ReleaseElements(false);
  } else if (kind == ValueType::Array) {
    ReleasePairs(false);
    ReleaseElements(true);
    if (farr_.capacity() == 0) farr_.reserve(8);
  } else {
    ReleasePairs(false);
    ReleaseElements(false);
  }
  if (!str_.empty() || !own_.empty()) DropText();
}

void NuboValue::Clear() {
  if (ReadOnly()) return;
  bool root = flags_ & kCacheRoot;
  if (root) cache_->Reset(false);
  ReleasePairs(type_ == ValueType::Object);
  ReleaseElements(type_ == ValueType::Array);
  DropText();
  if (root) cache_->DropBlobs();
}

// --- navigation ---

NuboValue* VObject::ValueByName(std::string_view name) const {
  for (const strkv& kv : kvs_) {
    if (kv.K.view() == name) return kv.V;
  }
  return nullptr;
}

std::int64_t VObject::indexByName(std::string_view name) const {
  for (std::size_t i = 0; i < kvs_.size(); i++) {
    if (kvs_[i].K.view() == name) return static_cast<std::int64_t>(i);
  }
  return -1;
}

ValueRef VObject::ExtractValue(std::string_view name) {
  std::int64_t i = indexByName(name);
  if (i < 0) return nullptr;
  ValueRef v(kvs_[static_cast<std::size_t>(i)].V);
  NuboValue* child = v.get();
  if (child && !(child->cache_ && child->cache_ == home_)) detail::Drop(child);
  kvs_.erase(kvs_.begin() + i);
  return v;
}

void VObject::Remove(std::string_view name) {
  ExtractValue(name);
}

bool NuboValue::IndexOf(std::string_view name, std::int64_t& index) const {
  return tessaly::TryParseInt64(name, index) && index >= 0 && index < Count();
}

NuboValue* NuboValue::ValueByName(std::string_view name) const {
  if (type_ == ValueType::Object) return fobject_.ValueByName(name);
  std::int64_t i;
  if (type_ == ValueType::Array && IndexOf(name, i)) return farr_[static_cast<std::size_t>(i)];
  return nullptr;
}

NuboValue* NuboValue::ValueByPath(std::span<const std::string_view> segments) const {
  auto* cur = const_cast<NuboValue*>(this);
  for (std::string_view seg : segments) {
    cur = cur->ValueByName(seg);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

NuboValue* NuboValue::ValueByIndex(std::int64_t i) const {
  if (i < 0 || i >= Count()) return nullptr;
  auto k = static_cast<std::size_t>(i);
  return type_ == ValueType::Object ? fobject_.kvs_[k].V : farr_[k];
}

std::string_view NuboValue::KeyNameByIndex(std::int64_t i) const {
  if (type_ != ValueType::Object || i < 0 || i >= Count()) return {};
  return fobject_.kvs_[static_cast<std::size_t>(i)].K.view();
}

std::pair<std::string_view, NuboValue*> NuboValue::Items(std::int64_t i) const {
  return {KeyNameByIndex(i), ValueByIndex(i)};
}

void NuboValue::Visit(const std::function<bool(std::string_view, NuboValue*)>& f) const {
  if (type_ == ValueType::Object) {
    for (std::size_t i = 0; i < fobject_.kvs_.size(); i++) {
      const strkv& kv = fobject_.kvs_[i];
      if (!f(kv.K.view(), kv.V)) return;
    }
  } else if (type_ == ValueType::Array) {
    for (std::size_t i = 0; i < farr_.size(); i++) {
      if (!f({}, farr_[i])) return;
    }
  }
}

// --- removal ---

void NuboValue::RemoveKey(std::string_view key) {
  if (type_ == ValueType::Object) fobject_.Remove(key);
}

ValueRef NuboValue::ExtractValue(std::string_view key) {
  if (type_ != ValueType::Object) return nullptr;
  return fobject_.ExtractValue(key);
}

void NuboValue::RemoveIndex(std::int64_t i) {
  if (i < 0 || i >= Count()) return;
  auto k = static_cast<std::size_t>(i);
  if (type_ == ValueType::Object) {
    NuboValue* child = fobject_.kvs_[k].V;
    fobject_.kvs_.erase(fobject_.kvs_.begin() + i);
    Unlink(child);
  } else {
    NuboValue* child = farr_[k];
    farr_.erase(farr_.begin() + i);
    Unlink(child);
  }
}

}  // namespace lumic
