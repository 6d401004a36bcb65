// NuboValue, the node of the value tree: kinds, ordered pairs, elements, the pooled value
// caches that the nodes of one document are drawn from, and reference counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tessaly/datetime.h"
#include "lumic/value_ref.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace lumic {

// The kind of a node, one byte.
enum class ValueType : std::uint8_t {
  Object = 0,
  Array = 1,
  String = 2,
  RawString = 3,  // text still in JSON-escaped form; the first text read unescapes it
  Int = 4,
  Float = 5,
  Double = 6,
  DateTime = 7,  // Unix nanoseconds
  Binary = 8,
  Ext = 9,  // first byte the extension type, then its data
  Null = 10,
  True = 11,
  False = 12,
  NaN = 13,
  Inf = 14,
};

// How deep readers, writers, copies and comparisons go; deeper input is refused.
inline constexpr int kMaxDepth = 512;

using tessaly::TDateTime;

// A merge's decision for a key present on both sides: keep the old value, replace it with a
// copy of the new one, or merge the two; any other value keeps the old one.
using MergeOp = std::uint8_t;
inline constexpr MergeOp MergeOpKeep = 0;
inline constexpr MergeOp MergeOpReplace = 1;
inline constexpr MergeOp MergeOpMerge = 2;
// Called with the key path ("a/b"), the old node and the new node.
using MergeFunc = std::function<MergeOp(std::string_view, NuboValue*, NuboValue*)>;

// The key of a pair: short keys are held inline, longer ones on the heap, and keys read by
// a document's cache are views into the input copy that cache holds.
class KeyText {
 public:
  KeyText() { buf_[kModeByte] = 0; }
  static KeyText View(std::string_view s);
  static KeyText Copy(std::string_view s);
  KeyText(KeyText&& o) noexcept;
  KeyText& operator=(KeyText&& o) noexcept;
  ~KeyText() { Free(); }

  std::string_view view() const {
    auto mode = static_cast<unsigned char>(buf_[kModeByte]);
    if (mode <= kInlineMax) return {buf_, mode};
    const char* p;
    std::size_t n;
    __builtin_memcpy(&p, buf_, sizeof p);
    __builtin_memcpy(&n, buf_ + 8, sizeof n);
    return {p, n};
  }
  operator std::string_view() const { return view(); }

 private:
  static constexpr std::size_t kModeByte = 23;
  static constexpr unsigned char kInlineMax = 22;
  static constexpr unsigned char kView = 0xFE;
  static constexpr unsigned char kHeap = 0xFF;
  void SetExternal(const char* p, std::size_t n, unsigned char mode);
  void Free() {
    if (static_cast<unsigned char>(buf_[kModeByte]) == kHeap) delete[] view().data();
    buf_[kModeByte] = 0;
  }
  alignas(8) char buf_[24];
};

// One pair of an Object: the key and the value node (null for a null reference).
struct strkv {
  KeyText K;
  NuboValue* V = nullptr;
};

// The pairs of an Object in insertion order. The same key may stand in several pairs;
// lookups take the first.
class VObject {
 public:
  const std::vector<strkv>& strkvs() const { return kvs_; }
  std::size_t size() const { return kvs_.size(); }
  NuboValue* ValueByName(std::string_view name) const;
  // The position of the first pair with the key, or -1.
  std::int64_t indexByName(std::string_view name) const;
  // Removes the first pair with the key and returns its value, or null.
  ValueRef ExtractValue(std::string_view name);
  void Remove(std::string_view name);

 private:
  friend class NuboValue;
  friend class lumic::ValueCache;
  std::vector<strkv> kvs_;
  lumic::ValueCache* home_ = nullptr;  // the cache of the node that holds these pairs
};

class NuboValue {
 public:
  NuboValue() = default;
  // The shared read-only nodes.
  explicit NuboValue(ValueType kind, bool read_only)
      : type_(kind), flags_(read_only ? kReadOnly : 0) {}
  NuboValue(const NuboValue&) = delete;
  NuboValue& operator=(const NuboValue&) = delete;
  ~NuboValue();

  // --- state ---
  ValueType Type() const { return type_; }
  // The cache this node is the root of, or null.
  lumic::ValueCache* ValueCache() const { return (flags_ & kCacheRoot) ? cache_ : nullptr; }
  bool ReadOnly() const { return flags_ & kReadOnly; }
  // Pairs of an Object, elements of an Array, 0 for other kinds.
  std::int64_t Count() const;
  // The ext-type byte: what a BSON element was (7 ObjectId, 19 Decimal128, 17 timestamp,
  // 5 binary); 0 on most nodes.
  std::uint8_t ExtType() const { return ext_; }
  void SetExtTypeByte(std::uint8_t b) {
    if (!ReadOnly()) ext_ = b;
  }
  const VObject& Pairs() const { return fobject_; }
  std::span<NuboValue* const> Elements() const { return farr_; }

  // Makes the node an empty node of the kind; the scalar slot keeps its bytes.
  void Reset(ValueType kind);
  // Empties the node and keeps its kind; on a cache root every other node of the cache is
  // emptied and handed out again by later draws.
  void Clear();

  // --- navigation ---
  NuboValue* ValueByName(std::string_view name) const;
  NuboValue* Find(std::string_view name) const { return ValueByName(name); }
  NuboValue* ValueByPath(std::span<const std::string_view> segments) const;
  template <class... S>
  NuboValue* ValueByPath(const S&... segments) const {
    const std::string_view list[] = {std::string_view(), std::string_view(segments)...};
    return ValueByPath(std::span<const std::string_view>(list + 1, sizeof...(S)));
  }
  NuboValue* ValueByIndex(std::int64_t i) const;
  std::string_view KeyNameByIndex(std::int64_t i) const;
  std::pair<std::string_view, NuboValue*> Items(std::int64_t i) const;
  // Calls f(key, node) for each pair or element (empty keys) until it answers false.
  void Visit(const std::function<bool(std::string_view, NuboValue*)>& f) const;

  // --- removal ---
  void RemoveKey(std::string_view key);
  ValueRef ExtractValue(std::string_view key);
  void RemoveIndex(std::int64_t i);

  // --- byte strings ---
  std::string_view Binary() const;
  std::int64_t BinLen() const { return static_cast<std::int64_t>(Binary().size()); }
  std::uint8_t BinExtType() const;
  void SetExtType(std::uint8_t type);
  // With copy the bytes are copied; without, the node refers to data, which the caller
  // keeps alive and unchanged while the node holds it.
  void SetBinary(std::string_view data, bool copy);
  ostrel::Error SaveBinaryToFile(const std::string& name) const;
  ostrel::Error SetBinaryFromFile(const std::string& name);

  // --- JSON ---
  // Reads one JSON value into this node; blanks only leave it empty with its kind.
  ostrel::Error LoadFromJson(std::string_view data, bool share);
  // Appends the node as JSON: indented or compact, style a JsonEscapeStyle, date_ms the
  // /Date(ms)/ form of DateTime nodes.
  std::string& ToJson(bool indent, std::uint8_t style, bool date_ms, std::string& buf) const;

  // --- other codecs (lumic/msgpack.cpp, bson.cpp, yaml.cpp) ---
  // Readers empty the node first and read into it; outside input is bounded in depth and
  // lengths. Texts are views into one copy of the input that a cache root keeps, or copies:
  // share decides nothing more, the tree never refers to the caller's input.
  ostrel::Error LoadFromMsgPack(std::string_view data, bool share);
  // Appends the node as MessagePack.
  std::string& ToMsgPack(std::string& buf) const;
  ostrel::Error LoadFromBson(std::string_view data, bool share);
  // Appends an Object as a BSON document, an Array as an array document, any other node as
  // its value bytes alone.
  std::string& ToBson(std::string& buf) const;
  ostrel::Error LoadFromYaml(std::string_view data);

  // Fills a native variable from the node (defined in lumic/std_value.h).
  template <class T>
  bool ToStdValue(T&& target, bool ignore_case) const;

  // --- typed getters: never fail, the default where there is no value ---
  std::string StringDef(std::string_view def) const;
  std::int64_t IntDef(std::int64_t def) const;
  bool BoolDef(bool def) const;
  double DoubleDef(double def) const;
  float FloatDef(float def) const;
  TDateTime DateTimeDef(TDateTime def) const;
  ostrel::Time GoTimeDef(ostrel::Time def) const;
  ostrel::Duration Duration(ostrel::Duration def) const;

  std::string String() const { return StringDef({}); }
  std::int64_t Int() const { return IntDef(0); }
  bool Bool() const { return BoolDef(false); }
  double Double() const { return DoubleDef(0); }
  float Float() const { return FloatDef(0); }
  ostrel::Time GoTime() const { return GoTimeDef(ostrel::Time()); }
  TDateTime DateTime() const { return DateTimeDef(-1); }

  // Lookups with a getter: the caller's default when nothing is found; by index the zero
  // value when the element is there but has no such value.
  template <class... S>
  std::string StringByPath(std::string_view def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->StringDef(def) : std::string(def);
  }
  template <class... S>
  std::int64_t IntByPath(std::int64_t def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->IntDef(def) : def;
  }
  template <class... S>
  bool BoolByPath(bool def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->BoolDef(def) : def;
  }
  template <class... S>
  double DoubleByPath(double def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->DoubleDef(def) : def;
  }
  template <class... S>
  float FloatByPath(float def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->FloatDef(def) : def;
  }
  template <class... S>
  TDateTime DateTimeByPath(TDateTime def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->DateTimeDef(def) : def;
  }
  template <class... S>
  ostrel::Time GoTimeByPath(ostrel::Time def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->GoTimeDef(def) : def;
  }
  template <class... S>
  ostrel::Duration DurationByPath(ostrel::Duration def, const S&... segs) const {
    const NuboValue* n = ValueByPath(segs...);
    return n ? n->Duration(def) : def;
  }

  std::string StringByName(std::string_view name, std::string_view def) const {
    return StringByPath(def, name);
  }
  std::string AsString(std::string_view name, std::string_view def) const {
    return StringByPath(def, name);
  }
  std::int64_t IntByName(std::string_view name, std::int64_t def) const {
    return IntByPath(def, name);
  }
  std::int64_t AsInt(std::string_view name, std::int64_t def) const { return IntByPath(def, name); }
  std::int64_t AsInt64(std::string_view name, std::int64_t def) const {
    return IntByPath(def, name);
  }
  bool BoolByName(std::string_view name, bool def) const { return BoolByPath(def, name); }
  bool AsBool(std::string_view name, bool def) const { return BoolByPath(def, name); }
  double DoubleByName(std::string_view name, double def) const { return DoubleByPath(def, name); }
  double AsDouble(std::string_view name, double def) const { return DoubleByPath(def, name); }
  float FloatByName(std::string_view name, float def) const { return FloatByPath(def, name); }
  float AsFloat(std::string_view name, float def) const { return FloatByPath(def, name); }
  TDateTime AsDateTime(std::string_view name, TDateTime def) const {
    return DateTimeByPath(def, name);
  }
  ostrel::Time TimeByName(std::string_view name, ostrel::Time def) const {
    return GoTimeByPath(def, name);
  }
  ostrel::Duration DurationByName(ostrel::Duration def, std::string_view name) const {
    return DurationByPath(def, name);
  }
  ostrel::Duration AsDuration(ostrel::Duration def, std::string_view name) const {
    return DurationByPath(def, name);
  }

  std::string StringByIndex(std::int64_t i, std::string_view def) const;
  std::int64_t IntByIndex(std::int64_t i, std::int64_t def) const;
  bool BoolByIndex(std::int64_t i, bool def) const;
  double DoubleByIndex(std::int64_t i, double def) const;
  float FloatByIndex(std::int64_t i, float def) const;

  // --- setters: never fail; a node of another kind is reset first; the shared read-only
  // nodes never change (setters that return a node then return one that no tree holds) ---
  void SetInt(std::int64_t v);
  void SetFloat(float v);
  void SetDouble(double v);
  void SetString(std::string_view v);
  void SetBool(bool v);
  void SetTime(ostrel::Time t);
  void SetDayTime(TDateTime d);

  NuboValue* SetKeyCached(std::string_view key, ValueType kind, lumic::ValueCache* cache);
  NuboValue* SetKey(std::string_view key, ValueType kind) {
    return SetKeyCached(key, kind, ValueCache());
  }
  void SetKeyString(std::string_view key, std::string_view v);
  void SetKeyInt(std::string_view key, std::int64_t v);
  void SetKeyFloat(std::string_view key, float v);
  void SetKeyDouble(std::string_view key, double v);
  void SetKeyTime(std::string_view key, ostrel::Time v);
  void SetKeyBool(std::string_view key, bool v);
  // Attaches the node under the key without copying it.
  void SetKeyValue(std::string_view key, NuboValue* node);

  NuboValue* SetIndexCached(std::int64_t index, ValueType kind, lumic::ValueCache* cache);
  NuboValue* SetIndex(std::int64_t index, ValueType kind) {
    return SetIndexCached(index, kind, ValueCache());
  }
  void SetIndexString(std::int64_t index, std::string_view v);
  void SetIndexInt(std::int64_t index, std::int64_t v);
  void SetIndexFloat(std::int64_t index, float v);
  void SetIndexDouble(std::int64_t index, double v);
  void SetIndexTime(std::int64_t index, ostrel::Time v);
  void SetIndexBool(std::int64_t index, bool v);
  // Replaces the element at the index, or appends, without copying the node.
  void SetIndexValue(std::int64_t index, NuboValue* node);
  NuboValue* InsertValue(std::int64_t index, ValueType kind);
  NuboValue* Append(ValueType kind) { return InsertValue(2147483647, kind); }

  // Walks the segments, making Objects where they are missing, and returns the node at the
  // last segment with the kind.
  NuboValue* ForcePath(ValueType kind, std::span<const std::string_view> segments);
  template <class... S>
  NuboValue* ForcePath(ValueType kind, const S&... segments) {
    const std::string_view list[] = {std::string_view(), std::string_view(segments)...};
    return ForcePath(kind, std::span<const std::string_view>(list + 1, sizeof...(S)));
  }

  // --- copying, merging and comparison (value_copy.cpp) ---
  // A deep copy: with use_cache drawn from a new pooled cache whose root it is.
  ValueRef Clone(bool use_cache) const;
  // Makes this node a deep copy of source, keeping its identity; new nodes come from cache,
  // else from this node's own cache.
  void CopyFrom(const NuboValue* source, lumic::ValueCache* cache);
  // Appends copies of source's pairs (to an Object) or elements (to an Array).
  void AddFrom(const NuboValue* source, lumic::ValueCache* cache);
  // Merges other into this node; fn decides for keys on both sides (null: merge).
  void MergeWith(const NuboValue* other, const MergeFunc& fn);
  // Deep equality; texts of the two text kinds ignore letter case, numbers compare across
  // Int, Float and Double.
  bool Equal(const NuboValue* other) const;

  // --- building blocks of the readers ---
  // Appends a pair or an element holding child (linked, not copied); returns child.
  NuboValue* AddPair(KeyText key, NuboValue* child) {
    fobject_.kvs_.push_back(strkv{std::move(key), child});
    Link(child);
    return child;
  }
  NuboValue* AddElement(NuboValue* child) {
    farr_.push_back(child);
    Link(child);
    return child;
  }
  // Replaces the value of pair i of an Object (linked, not copied).
  void PutPairValue(std::size_t i, NuboValue* child) {
    NuboValue* old = fobject_.kvs_[i].V;
    Link(child);
    fobject_.kvs_[i].V = child;
    Unlink(old);
  }
  // The scalar slot and the text, written without any kind check.
  void PutInt(std::int64_t v) { simple_.i = v; }
  void PutDouble(double v) { simple_.d = v; }
  void PutFloat(float v) { simple_.f = v; }
  // Text viewed in storage that the node's own cache keeps (or that outlives the node).
  void PutTextView(std::string_view v) { str_ = v; }
  void PutTextCopy(std::string_view v);
  std::string_view Text() const { return str_; }
  std::int64_t IntSlot() const { return simple_.i; }
  double DoubleSlot() const { return simple_.d; }
  float FloatSlot() const { return simple_.f; }

 private:
  friend class lumic::ValueCache;
  friend class VObject;
  friend void detail::Retain(NuboValue* n);
  friend void detail::Drop(NuboValue* n);
  friend NuboValue* getValue(ValueType kind, lumic::ValueCache* cache);
  friend void FreeValue(NuboValue* n);

  static constexpr std::uint8_t kReadOnly = 1;
  static constexpr std::uint8_t kCacheRoot = 2;

  // A child drawn from the parent's own cache lives as long as that cache: the link is not
  // counted. Any other child is.
  bool Counted(const NuboValue* child) const {
    return child && !(child->cache_ && child->cache_ == cache_);
  }
  void Link(NuboValue* child) const {
    if (Counted(child)) detail::Retain(child);
  }
  void Unlink(NuboValue* child) const {
    if (Counted(child)) detail::Drop(child);
  }
  void ReleasePairs(bool keep_storage);
  void ReleaseElements(bool keep_storage);
  void DropText();
  // The node to hand out when a setter is called on a shared read-only node.
  static NuboValue* Orphan(ValueType kind);
  bool IndexOf(std::string_view name, std::int64_t& index) const;

  ValueType type_ = ValueType::Null;
  std::uint8_t ext_ = 0;
  std::uint8_t flags_ = 0;
  std::atomic<std::uint32_t> refs_{0};  // for nodes allocated by themselves
  lumic::ValueCache* cache_ = nullptr;  // the cache this record lives in
  union {
    std::int64_t i;
    double d;
    float f;
  } simple_{0};
  std::string_view str_;  // text or bytes, in own_ or in storage the cache keeps
  std::string own_;
  VObject fobject_;
  std::vector<NuboValue*> farr_;
};

// A block of node records from which the nodes of one document are drawn, with the copies
// of input that its nodes' texts view. The first node drawn is its root. It counts the
// references to all its nodes and goes back to the process-wide pool when none is left.
class ValueCache {
 public:
  ValueCache() = default;
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;
  ~ValueCache();

  // True while no node has been drawn since the cache was taken.
  bool fisroot() const { return fisroot_; }
  // Draws the next record, reset to the kind; the first one drawn becomes the root.
  NuboValue* Draw(ValueType kind);
  // With all, no record stays in use; without, only the root's.
  void Reset(bool all);
  std::size_t InUse() const { return used_; }
  // The records the block holds, in use or not.
  std::size_t Capacity() const {
    return chunks_.empty() ? 0 : (std::size_t{8} << chunks_.size()) - 8;
  }
  // A copy of the bytes that lives as long as the cache's records are in use.
  char* KeepCopy(std::string_view data);
  // Nodes drawn from now on do not become the root.
  void NoRoot() { fisroot_ = false; }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 private:
  friend class NuboValue;
  void DropBlobs();

  std::atomic<std::uint32_t> refs_{0};
  bool fisroot_ = true;
  std::vector<NuboValue*> chunks_;  // chunk k holds 8 << k records
  std::size_t used_ = 0;
  std::size_t chunk_ = 0;  // where the next draw is
  std::size_t off_ = 0;
  std::vector<std::unique_ptr<char[]>> blobs_;
};

// Holds a reference to a cache for the span of a call.
class CacheLease {
 public:
  explicit CacheLease(ValueCache* c) : c_(c) {
    if (c_) c_->AddRef();
  }
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;
  ~CacheLease() {
    if (c_) c_->Release();
  }
  ValueCache* get() const { return c_; }

 private:
  ValueCache* c_;
};

// The shared read-only node of a kind from Null to Inf.
NuboValue* SharedValue(ValueType kind);
inline bool IsSharedKind(ValueType kind) {
  return kind >= ValueType::Null;
}

// A new node: the shared node for Null to Inf, else one allocated by itself.
ValueRef NewValue(ValueType kind);
ValueRef NewObject(bool use_cache);
// A new node that is the root of a cache taken from the pool (shared nodes need none).
ValueRef NewCacheValue(ValueType kind);
// A cache from the pool, or a new one; hold it with a CacheLease or draw a root from it.
ValueCache* getCache();
// Draws a node from the cache, or allocates one by itself when there is none. The node is
// not referenced yet: link it into a tree or wrap it in a ValueRef.
NuboValue* getValue(ValueType kind, ValueCache* cache);
// Releases a document: clears it, and a cache root forgets its cache, which goes back to
// the pool once nothing refers to its nodes. A null node is ignored.
void FreeValue(NuboValue* n);

// A deep copy of the node drawn from the cache (allocated node by node without one), not yet
// referenced; the shared True, False, NaN and Inf nodes are returned themselves.
NuboValue* clone(const NuboValue* n, ValueCache* cache);

// Reads a whole file.
ostrel::Result<std::string> ReadFile(const std::string& name);

}  // namespace lumic
