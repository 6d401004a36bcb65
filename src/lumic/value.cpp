// The node itself: keys, the shared read-only nodes, constructors, its storage (texts and
// lists in the node, in its cache or on the heap), emptying, navigation by key, index and
// path, iteration and removal.
#include "lumic/value.h"

#include <emmintrin.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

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

void* CheckedMalloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* CheckedRealloc(void* old, std::size_t n) {
  void* p = std::realloc(old, n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

constexpr std::int64_t kNanosInSecond = 1000000000;

}  // namespace

// --- KeyText ---

void KeyText::SetExternal(const char* p, std::size_t n, unsigned char mode) {
  std::uint64_t w =
      (static_cast<std::uint64_t>(n) & kLengthMask) | (static_cast<std::uint64_t>(mode) << 56);
  __builtin_memcpy(buf_, &p, sizeof p);
  __builtin_memcpy(buf_ + 8, &w, sizeof w);
}

KeyText KeyText::View(std::string_view s) {
  if (s.size() <= kInlineMax) return Copy(s);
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

namespace {

// Masks that keep the first n bytes of 16.
struct PrefixMasks {
  alignas(16) unsigned char m[17][16];
  constexpr PrefixMasks() : m() {
    for (int n = 0; n <= 16; n++) {
      for (int i = 0; i < 16; i++)
        m[n][i] = i < n ? 0xFF : 0;
    }
  }
};
constexpr PrefixMasks kPrefixMasks;

inline __m128i LoadPrefix(const char* p, std::size_t n) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_and_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefixMasks.m[n])));
}

}  // namespace

KeyText KeyText::Inline16(const char* p, std::size_t n) {
  KeyText k;
  _mm_store_si128(reinterpret_cast<__m128i*>(k.buf_), LoadPrefix(p, n));
  k.buf_[kModeByte] = static_cast<char>(n);
  return k;
}

void KeyText::Free() {
  if (OnHeap()) delete[] view().data();
  std::memset(buf_, 0, sizeof buf_);
}

// --- shared nodes and constructors ---

NuboValue* SharedValue(ValueType kind) {
  return &SharedNodeArray()[static_cast<int>(kind) - static_cast<int>(ValueType::Null)];
}

ValueRef NewValue(ValueType kind) {
  if (IsSharedKind(kind)) return ValueRef(SharedValue(kind));
  return ValueRef(getValue(kind, nullptr));
}

ValueRef NewObject(bool use_cache) {
  return use_cache ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
}

NuboValue* NuboValue::Orphan(ValueType kind) {
  NuboValue* n = getValue(kind, nullptr);
  detail::KeepOrphan(n);
  return n;
}

lumic::ValueCache* NuboValue::ValueCache() const {
  return (flags_ & kCacheRoot) ? ValueCache::Of(this) : nullptr;
}

// --- storage ---

bool NuboValue::Counted(const NuboValue* child) const {
  if (child == nullptr || (child->flags_ & kReadOnly)) return false;
  if ((child->flags_ | flags_) & kSingle) return true;
  return ValueCache::Of(child) != ValueCache::Of(this);
}

void NuboValue::Link(NuboValue* child) {
  if (!Counted(child)) return;
  detail::Retain(child);
  NoteOwned();
}

void NuboValue::NoteOwned() {
  if (!(flags_ & (kSingle | kReadOnly))) ValueCache::Of(this)->NoteOwned();
}

void NuboValue::ReleaseStorage(bool keep_list) {
  if (IsContainer()) {
    if (type_ == ValueType::Object) {
      for (std::uint32_t i = 0; i < n_; i++) {
        strkv& kv = u_.kvs[i];
        Unlink(kv.V);
        if (kv.K.OnHeap()) kv.K.Free();
      }
    } else {
      for (std::uint32_t i = 0; i < n_; i++)
        Unlink(u_.elems[i]);
    }
    n_ = 0;
    if (flags_ & kHeap) {
      if (keep_list) return;
      std::free(u_.kvs);
    }
  } else if (HoldsText()) {
    if (flags_ & kHeap) std::free(const_cast<char*>(u_.s) - ((n_ == kLongText) ? 8 : 0));
    n_ = 0;
    small_ = 0;
  } else {
    // The scalar slot stays (a DateTime beyond the nanosecond range keeps its seconds).
    flags_ &= static_cast<std::uint8_t>(~kAlt);
    n_ = 0;
    return;
  }
  flags_ &= static_cast<std::uint8_t>(~(kHeap | kInline | kAlt));
  small_ = 0;
  u_.i = 0;
}

void NuboValue::GrowList(std::size_t entry_size) {
  if ((flags_ & kHeap) && u_.kvs != nullptr) {
    std::size_t room = std::size_t{1} << small_;
    if (n_ < room) return;
    u_.kvs = static_cast<strkv*>(CheckedRealloc(u_.kvs, 2 * room * entry_size));
    small_++;
    return;
  }
  // A list in the cache's storage (of exactly its entries), or none: moved to the heap.
  std::size_t room = std::max<std::size_t>(4, std::bit_ceil(std::size_t{n_} + 1));
  void* list = CheckedMalloc(room * entry_size);
  if (n_ != 0) std::memcpy(list, u_.kvs, n_ * entry_size);
  u_.kvs = static_cast<strkv*>(list);
  small_ = static_cast<std::uint8_t>(std::countr_zero(room));
  flags_ |= kHeap;
  NoteOwned();
}

NuboValue* NuboValue::AddPair(KeyText key, NuboValue* child) {
  GrowList(sizeof(strkv));
  u_.kvs[n_++] = strkv{key, child};
  if (key.OnHeap()) NoteOwned();
  Link(child);
  return child;
}

NuboValue* NuboValue::AddElement(NuboValue* child) {
  GrowList(sizeof(NuboValue*));
  u_.elems[n_++] = child;
  Link(child);
  return child;
}

void NuboValue::PutPairValue(std::size_t i, NuboValue* child) {
  NuboValue* old = u_.kvs[i].V;
  Link(child);
  u_.kvs[i].V = child;
  Unlink(old);
}

void NuboValue::PutTextView(std::string_view v) {
  if (v.size() >= kLongText || (flags_ & kHeap)) {
    PutTextCopy(v);
    return;
  }
  flags_ &= static_cast<std::uint8_t>(~kInline);
  u_.s = v.data();
  n_ = static_cast<std::uint32_t>(v.size());
}

void NuboValue::PutTextCopy(std::string_view v) {
  char* old = (flags_ & kHeap) ? const_cast<char*>(u_.s) - ((n_ == kLongText) ? 8 : 0) : nullptr;
  if (v.size() <= kInlineMax) {
    if (!v.empty()) std::memmove(reinterpret_cast<char*>(this) + kInlineAt, v.data(), v.size());
    small_ = static_cast<std::uint8_t>(v.size());
    flags_ = static_cast<std::uint8_t>((flags_ & ~kHeap) | kInline);
  } else if (v.size() < kLongText) {
    auto* p = static_cast<char*>(CheckedMalloc(v.size()));
    std::memcpy(p, v.data(), v.size());
    u_.s = p;
    n_ = static_cast<std::uint32_t>(v.size());
    flags_ = static_cast<std::uint8_t>((flags_ & ~kInline) | kHeap);
    NoteOwned();
  } else {
    auto* p = static_cast<char*>(CheckedMalloc(v.size() + 8));
    std::uint64_t len = v.size();
    std::memcpy(p, &len, 8);
    std::memcpy(p + 8, v.data(), v.size());
    u_.s = p + 8;
    n_ = kLongText;
    flags_ = static_cast<std::uint8_t>((flags_ & ~kInline) | kHeap);
    NoteOwned();
  }
  std::free(old);  // after the copy: v may view it
}

void NuboValue::PutShortText16(const char* p, std::size_t n) {
  if (flags_ & kHeap) {
    PutTextCopy({p, n});
    return;
  }
  // The four bytes in front of the text (kind, ext-type, flags, length) and the text, in one
  // store.
  flags_ |= kInline;
  small_ = static_cast<std::uint8_t>(n);
  std::uint32_t head;
  std::memcpy(&head, this, 4);
  __m128i v =
      _mm_or_si128(_mm_slli_si128(LoadPrefix(p, n), 4), _mm_cvtsi32_si128(static_cast<int>(head)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(this), v);
}

std::string_view NuboValue::LongText() const {
  std::uint64_t len;
  std::memcpy(&len, u_.s - 8, 8);
  return {u_.s, static_cast<std::size_t>(len)};
}

std::string_view NuboValue::BeginLoad(std::string_view data, std::string& copy, bool keep) {
  copy.assign(data);
  Clear();
  lumic::ValueCache* cache = ValueCache();
  if (!keep || cache == nullptr || copy.empty()) return copy;
  return {cache->KeepCopy(copy), copy.size()};
}

// --- time ---

void NuboValue::SetTimeSlot(ostrel::Time t) {
  std::int64_t ns;
  std::int64_t sec = t.Unix();
  if (!__builtin_mul_overflow(sec, kNanosInSecond, &ns) &&
      !__builtin_add_overflow(ns, t.Nanosecond(), &ns)) {
    flags_ &= static_cast<std::uint8_t>(~kAlt);
    n_ = 0;
    u_.i = ns;
    return;
  }
  // Beyond the nanosecond range the seconds and nanoseconds are kept apart.
  flags_ |= kAlt;
  u_.i = sec;
  n_ = static_cast<std::uint32_t>(t.Nanosecond());
}

ostrel::Time NuboValue::TimeSlot(const ostrel::Location* loc) const {
  if (flags_ & kAlt) return ostrel::Time::Unix(u_.i, n_, loc);
  return ostrel::Time::UnixNano(u_.i, loc);
}

std::int64_t NuboValue::UnixNanoSlot() const {
  if (!(flags_ & kAlt)) return u_.i;
  return u_.i < 0 ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
}

std::int64_t NuboValue::UnixMilliSlot() const {
  if (!(flags_ & kAlt)) return u_.i / 1000000;
  std::int64_t ms;
  if (__builtin_mul_overflow(u_.i, 1000, &ms) || __builtin_add_overflow(ms, n_ / 1000000, &ms)) {
    return u_.i < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

// --- state ---

void NuboValue::Reset(ValueType kind) {
  if (ReadOnly()) return;
  bool same_list = kind == type_ && IsContainer();
  ReleaseStorage(same_list);
  type_ = kind;
  ext_ = 0;
}

void NuboValue::Clear() {
  if (ReadOnly()) return;
  bool root = flags_ & kCacheRoot;
  if (HoldsText() || IsContainer()) ReleaseStorage(true);
  if (root) ValueCache::Of(this)->Reset(false);
}

// --- navigation ---

NuboValue* VObject::ValueByName(std::string_view name) const {
  for (const strkv& kv : strkvs()) {
    if (kv.K.view() == name) return kv.V;
  }
  return nullptr;
}

std::int64_t VObject::indexByName(std::string_view name) const {
  std::span<const strkv> kvs = strkvs();
  for (std::size_t i = 0; i < kvs.size(); i++) {
    if (kvs[i].K.view() == name) return static_cast<std::int64_t>(i);
  }
  return -1;
}

ValueRef VObject::ExtractValue(std::string_view name) {
  std::int64_t i = indexByName(name);
  if (i < 0) return nullptr;
  strkv* kvs = n_->u_.kvs;
  auto k = static_cast<std::size_t>(i);
  ValueRef v(kvs[k].V);
  n_->Unlink(kvs[k].V);
  if (kvs[k].K.OnHeap()) kvs[k].K.Free();
  std::memmove(static_cast<void*>(kvs + k), kvs + k + 1, (n_->n_ - k - 1) * sizeof(strkv));
  n_->n_--;
  return v;
}

void VObject::Remove(std::string_view name) {
  ExtractValue(name);
}

bool NuboValue::IndexOf(std::string_view name, std::int64_t& index) const {
  return tessaly::TryParseInt64(name, index) && index >= 0 && index < Count();
}

NuboValue* NuboValue::ValueByName(std::string_view name) const {
  if (type_ == ValueType::Object) return Pairs().ValueByName(name);
  std::int64_t i;
  if (type_ == ValueType::Array && IndexOf(name, i)) return u_.elems[i];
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
  return type_ == ValueType::Object ? u_.kvs[i].V : u_.elems[i];
}

std::string_view NuboValue::KeyNameByIndex(std::int64_t i) const {
  if (type_ != ValueType::Object || i < 0 || i >= Count()) return {};
  return u_.kvs[i].K.view();
}

std::pair<std::string_view, NuboValue*> NuboValue::Items(std::int64_t i) const {
  return {KeyNameByIndex(i), ValueByIndex(i)};
}

void NuboValue::Visit(const std::function<bool(std::string_view, NuboValue*)>& f) const {
  // Indexes, not iterators: the callback may add children.
  if (type_ == ValueType::Object) {
    for (std::uint32_t i = 0; i < n_ && type_ == ValueType::Object; i++) {
      const strkv& kv = u_.kvs[i];
      if (!f(kv.K.view(), kv.V)) return;
    }
  } else if (type_ == ValueType::Array) {
    for (std::uint32_t i = 0; i < n_ && type_ == ValueType::Array; i++) {
      if (!f({}, u_.elems[i])) return;
    }
  }
}

// --- removal ---

void NuboValue::RemoveKey(std::string_view key) {
  if (type_ == ValueType::Object) Pairs().Remove(key);
}

ValueRef NuboValue::ExtractValue(std::string_view key) {
  if (type_ != ValueType::Object) return nullptr;
  return Pairs().ExtractValue(key);
}

void NuboValue::RemoveIndex(std::int64_t i) {
  if (i < 0 || i >= Count()) return;
  auto k = static_cast<std::size_t>(i);
  NuboValue* child;
  if (type_ == ValueType::Object) {
    child = u_.kvs[k].V;
    if (u_.kvs[k].K.OnHeap()) u_.kvs[k].K.Free();
    std::memmove(static_cast<void*>(u_.kvs + k), u_.kvs + k + 1, (n_ - k - 1) * sizeof(strkv));
  } else {
    child = u_.elems[k];
    std::memmove(u_.elems + k, u_.elems + k + 1, (n_ - k - 1) * sizeof(NuboValue*));
  }
  n_--;
  Unlink(child);
}

}  // namespace lumic
