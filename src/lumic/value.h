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

// The key of a pair, 16 bytes: keys of up to 15 bytes are held inline, longer ones are a view
// into storage that the document's cache keeps, or a copy on the heap. A key is plain bytes:
// the node that holds it frees a heap copy; a key made by Copy and never stored is Freed.
class KeyText {
 public:
  KeyText() = default;
  // Inline when it fits, else a view: s outlives the key.
  static KeyText View(std::string_view s);
  // Inline when it fits, else a copy on the heap.
  static KeyText Copy(std::string_view s);

  std::string_view view() const {
    auto mode = static_cast<unsigned char>(buf_[kModeByte]);
    if (mode <= kInlineMax) return {buf_, mode};
    const char* p;
    std::uint64_t w;
    __builtin_memcpy(&p, buf_, sizeof p);
    __builtin_memcpy(&w, buf_ + 8, sizeof w);
    return {p, static_cast<std::size_t>(w & kLengthMask)};
  }
  operator std::string_view() const { return view(); }
  // A key of n <= 15 bytes held inline, read from p where 16 bytes may be read.
  static KeyText Inline16(const char* p, std::size_t n);
  bool OnHeap() const { return static_cast<unsigned char>(buf_[kModeByte]) == kHeap; }
  // Two keys are equal when their bytes are (a quick test before comparing texts).
  bool SameBytes(const KeyText& o) const { return __builtin_memcmp(buf_, o.buf_, 16) == 0; }
  void Free();

 private:
  static constexpr std::size_t kModeByte = 15;
  static constexpr unsigned char kInlineMax = 15;
  static constexpr unsigned char kView = 0xFE;
  static constexpr unsigned char kHeap = 0xFF;
  static constexpr std::uint64_t kLengthMask = (std::uint64_t{1} << 56) - 1;
  void SetExternal(const char* p, std::size_t n, unsigned char mode);
  alignas(8) char buf_[16] = {};
};

// One pair of an Object: the key and the value node (null for a null reference).
struct strkv {
  KeyText K;
  NuboValue* V = nullptr;
};

// The pairs of an Object in insertion order, seen through the node that holds them. The same
// key may stand in several pairs; lookups take the first.
class VObject {
 public:
  std::span<const strkv> strkvs() const;
  std::size_t size() const { return strkvs().size(); }
  NuboValue* ValueByName(std::string_view name) const;
  // The position of the first pair with the key, or -1.
  std::int64_t indexByName(std::string_view name) const;
  // Removes the first pair with the key and returns its value, or null.
  ValueRef ExtractValue(std::string_view name);
  void Remove(std::string_view name);

 private:
  friend class NuboValue;
  explicit VObject(const NuboValue* n) : n_(const_cast<NuboValue*>(n)) {}
  NuboValue* n_;
};

// A node: 16 bytes. Scalars are held in it, texts of up to 12 bytes too; longer texts, byte
// strings and the lists of Objects and Arrays lie in storage that the node's cache keeps
// (filled by a reader or a copy) or on the heap, owned by the node (filled by setters).
class NuboValue {
 public:
  NuboValue() = default;
  // The shared read-only nodes.
  explicit NuboValue(ValueType kind, bool read_only)
      : type_(kind), flags_(read_only ? kReadOnly : 0) {}
  NuboValue(const NuboValue&) = delete;
  NuboValue& operator=(const NuboValue&) = delete;
  ~NuboValue() { ReleaseStorage(false); }

  // --- state ---
  ValueType Type() const { return type_; }
  // The cache this node is the root of, or null.
  lumic::ValueCache* ValueCache() const;
  bool ReadOnly() const { return flags_ & kReadOnly; }
  // Pairs of an Object, elements of an Array, 0 for other kinds.
  std::int64_t Count() const { return IsContainer() ? n_ : 0; }
  // The ext-type byte: what a BSON element was (7 ObjectId, 19 Decimal128, 17 timestamp,
  // 5 binary); 0 on most nodes.
  std::uint8_t ExtType() const { return ext_; }
  void SetExtTypeByte(std::uint8_t b) {
    if (!ReadOnly()) ext_ = b;
  }
  const VObject Pairs() const { return VObject(this); }
  VObject Pairs() { return VObject(this); }
  std::span<const strkv> PairList() const {
    return type_ == ValueType::Object ? std::span<const strkv>(u_.kvs, n_)
                                      : std::span<const strkv>();
  }
  std::span<NuboValue* const> Elements() const {
    return type_ == ValueType::Array ? std::span<NuboValue* const>(u_.elems, n_)
                                     : std::span<NuboValue* const>();
  }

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

  // --- building blocks of the readers and copies ---
  // The start of reading outside input into this node (not a shared node): the input copied
  // into copy first (it may view texts of this very tree), then the node emptied. Answers the
  // bytes to read: with keep and a cache root, a copy its cache keeps, which texts may view.
  std::string_view BeginLoad(std::string_view data, std::string& copy, bool keep);
  // Appends a pair or an element holding child (linked, not copied); returns child. The key
  // is the node's from now on.
  NuboValue* AddPair(KeyText key, NuboValue* child);
  NuboValue* AddElement(NuboValue* child);
  // Replaces the value of pair i of an Object (linked, not copied).
  void PutPairValue(std::size_t i, NuboValue* child);
  // Lists of exactly n entries in storage that the node's own cache keeps (ValueCache::Alloc),
  // whose children are drawn from that cache or shared: nothing is counted.
  void AdoptPairs(strkv* kvs, std::uint32_t n) {
    u_.kvs = kvs;
    n_ = n;
  }
  void AdoptElements(NuboValue** elems, std::uint32_t n) {
    u_.elems = elems;
    n_ = n;
  }
  // The scalar slot, written without any kind check.
  void PutInt(std::int64_t v) {
    u_.i = v;
    flags_ &= static_cast<std::uint8_t>(~kAlt);
  }
  void PutDouble(double v) { u_.d = v; }
  void PutFloat(float v) { u_.f = v; }
  // An Int node holding an unsigned value beyond the signed range (written in decimal as
  // such; IntDef gives its bits).
  void PutUnsigned(std::uint64_t v) {
    u_.i = static_cast<std::int64_t>(v);
    flags_ |= kAlt;
  }
  bool IsUnsigned() const { return type_ == ValueType::Int && (flags_ & kAlt); }
  // The scalar slot of another node of the same kind, as it is (nothing for other kinds).
  void CopyScalar(const NuboValue& from);
  // This node, of src's kind, takes src's content: a copy of its slot or text and the same
  // children, linked.
  void ShareFrom(const NuboValue& src);
  // Text of a text or byte-string node, in storage that outlives the node (the node's own
  // cache keeps it) or copied; short texts are held in the node either way.
  void PutTextView(std::string_view v);
  void PutTextCopy(std::string_view v);
  // A text of n <= 12 bytes held in the node, read from p where 16 bytes may be read; the
  // node holds no text yet.
  void PutShortText16(const char* p, std::size_t n);
  std::string_view Text() const {
    if (!HoldsText()) return {};
    if (flags_ & kInline) return {reinterpret_cast<const char*>(this) + kInlineAt, small_};
    if (n_ != kLongText) return {u_.s, n_};
    return LongText();
  }
  std::int64_t IntSlot() const { return u_.i; }
  double DoubleSlot() const { return u_.d; }
  float FloatSlot() const { return u_.f; }
  // The instant of a DateTime node; any year, also beyond the nanosecond range.
  ostrel::Time TimeSlot(const ostrel::Location* loc) const;
  // Nanoseconds since 1970 of a DateTime node, saturated outside the years 1677 to 2262.
  std::int64_t UnixNanoSlot() const;
  // Milliseconds since 1970 of a DateTime node (nanoseconds cut toward zero), saturated.
  std::int64_t UnixMilliSlot() const;
  // A DateTime node beyond the nanosecond range (its slot holds seconds).
  bool IsWideTime() const { return type_ == ValueType::DateTime && (flags_ & kAlt); }

 private:
  friend class lumic::ValueCache;
  friend class VObject;
  friend void detail::Retain(NuboValue* n);
  friend void detail::Drop(NuboValue* n);
  friend NuboValue* getValue(ValueType kind, lumic::ValueCache* cache);
  friend void FreeValue(NuboValue* n);
  friend ValueRef NewValue(ValueType kind);

  static constexpr std::uint8_t kReadOnly = 1;   // one of the five shared nodes
  static constexpr std::uint8_t kCacheRoot = 2;  // the root of the cache it lives in
  static constexpr std::uint8_t kSingle = 4;     // allocated by itself, counted on itself
  static constexpr std::uint8_t kInline = 8;     // the text is held in the node
  static constexpr std::uint8_t kHeap = 16;      // the text or list is the node's, on the heap
  static constexpr std::uint8_t kAlt = 32;       // Int: unsigned; DateTime: seconds and nanos
  static constexpr std::size_t kInlineAt = 4;    // where an inline text begins
  static constexpr std::size_t kInlineMax = 12;
  static constexpr std::uint32_t kLongText = 0xFFFFFFFF;  // length held before the text

  bool IsContainer() const { return type_ == ValueType::Object || type_ == ValueType::Array; }
  bool HoldsText() const {
    constexpr unsigned kTextKinds = (1u << 2) | (1u << 3) | (1u << 8) | (1u << 9);
    return (kTextKinds >> static_cast<unsigned>(type_)) & 1;
  }
  std::string_view LongText() const;
  // A child drawn from the parent's own cache lives as long as that cache: the link is not
  // counted. Any other child is (the shared nodes are never counted).
  bool Counted(const NuboValue* child) const;
  void Link(NuboValue* child);
  void Unlink(NuboValue* child) const {
    if (Counted(child)) detail::Drop(child);
  }
  // Tells a cache node's cache that it holds heap storage or counted links now.
  void NoteOwned();
  // Room for one more entry in the list of a container, moved to the heap when needed.
  void GrowList(std::size_t entry_size);
  // Lets go of the children, keys, text and lists; keep_list keeps a heap list's room.
  void ReleaseStorage(bool keep_list);
  void SetTimeSlot(ostrel::Time t);
  // The node to hand out when a setter is called on a shared read-only node.
  static NuboValue* Orphan(ValueType kind);
  bool IndexOf(std::string_view name, std::int64_t& index) const;

  ValueType type_ = ValueType::Null;
  std::uint8_t ext_ = 0;
  std::uint8_t flags_ = 0;
  std::uint8_t small_ = 0;  // inline text: its length; heap list: log2 of its room
  std::uint32_t n_ = 0;     // text length or entry count; DateTime beyond int64: nanoseconds
  union {
    std::int64_t i;
    double d;
    float f;
    const char* s;
    strkv* kvs;
    NuboValue** elems;
  } u_{0};
};
static_assert(sizeof(NuboValue) == 16);

inline std::span<const strkv> VObject::strkvs() const {
  return n_->PairList();
}

// A block of node records from which the nodes of one document are drawn, with storage for
// the texts and lists of those nodes. The first node drawn is its root. It counts the
// references to all its nodes and goes back to the process-wide pool when none is left.
// Records live in pages of 1 KiB whose first bytes name the cache, so a node finds its
// cache from its address.
class ValueCache {
 public:
  static constexpr std::size_t kPageBytes = 1024;
  static constexpr std::size_t kPageRecords = kPageBytes / sizeof(NuboValue) - 1;

  ValueCache() = default;
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;
  ~ValueCache();

  // True while no node has been drawn since the cache was taken.
  bool fisroot() const { return fisroot_; }
  // Draws the next record, reset to the kind; the first one drawn becomes the root.
  NuboValue* Draw(ValueType kind) {
    if (next_ == page_end_) NextPage();
    NuboValue* node = next_++;
    used_++;
    // A record written through a reference held past a Clear lets go of what it took.
    if (node->flags_ & NuboValue::kHeap) [[unlikely]]
      node->ReleaseStorage(false);
    node->type_ = kind;
    node->ext_ = 0;
    node->flags_ = 0;
    node->small_ = 0;
    node->n_ = 0;
    node->u_.i = 0;  // nothing of an earlier document shows through
    if (fisroot_) [[unlikely]] {
      node->flags_ = NuboValue::kCacheRoot;
      fisroot_ = false;
    }
    return node;
  }
  // With all, no record stays in use; without, only the root's. Records still in use
  // elsewhere are emptied.
  void Reset(bool all);
  std::size_t InUse() const { return used_; }
  // The records the cache holds, in use or not.
  std::size_t Capacity() const;
  // The bytes the cache holds: records and storage.
  std::size_t Bytes() const { return slab_bytes_ + arena_bytes_; }
  // Storage that lives as long as the cache's records are in use.
  void* Alloc(std::size_t bytes, std::size_t align) {
    auto p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
    if (p + bytes > reinterpret_cast<std::uintptr_t>(end_)) [[unlikely]] {
      return AllocSlow(bytes, align);
    }
    cur_ = reinterpret_cast<char*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }
  // Gives back the end of the last allocation: it now ends at end.
  void Shrink(char* end) { cur_ = end; }
  // A copy of the bytes, with a zero after them.
  char* KeepCopy(std::string_view data);
  // Nodes drawn from now on do not become the root.
  void NoRoot() { fisroot_ = false; }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // Whether a record of this cache holds heap storage or counted links.
  void NoteOwned() { owned_ = true; }
  // Frees records and storage beyond the bytes given (the pool keeps what is left).
  void Trim(std::size_t keep_bytes);

  // The cache a record lives in.
  static lumic::ValueCache* Of(const NuboValue* n) {
    auto page = reinterpret_cast<std::uintptr_t>(n) & ~(kPageBytes - 1);
    return *reinterpret_cast<lumic::ValueCache* const*>(page);
  }

 private:
  friend class NuboValue;
  struct Slab {
    char* base;
    std::size_t bytes;
    bool big;  // mapped on huge pages
  };
  struct Chunk {
    char* base;
    std::size_t bytes;
    bool big;
  };
  void NextPage();
  void* AllocSlow(std::size_t bytes, std::size_t align);
  // Calls f on each record in use from the position first on.
  template <class F>
  void ForEachRecord(std::size_t first, F&& f);

  std::atomic<std::uint32_t> refs_{0};
  bool fisroot_ = true;
  bool owned_ = false;
  NuboValue* next_ = nullptr;  // the next record to draw
  NuboValue* page_end_ = nullptr;
  std::size_t slab_ = 0;  // the slab of next_, and its page
  std::size_t page_ = 0;
  std::size_t used_ = 0;
  std::vector<Slab> slabs_;
  std::size_t slab_bytes_ = 0;
  char* cur_ = nullptr;  // storage: the free part of the current chunk
  char* end_ = nullptr;
  std::size_t chunk_ = 0;
  std::vector<Chunk> chunks_;
  std::size_t arena_bytes_ = 0;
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
// Gives back what was kept for reuse and stood unused since the previous call: the pool's
// idle caches that no document took meanwhile, the spare huge-page blocks likewise, and the
// writers' buffers of threads that wrote nothing (ReleaseIdleWriteBuffers). Steady work keeps
// what it uses; a burst's leftovers go within two calls. The memory return calls it.
void ReleaseIdleMemory();

// A deep copy of the node drawn from the cache (allocated node by node without one), not yet
// referenced; the shared True, False, NaN and Inf nodes are returned themselves.
NuboValue* clone(const NuboValue* n, ValueCache* cache);

// Reads a whole file.
ostrel::Result<std::string> ReadFile(const std::string& name);

}  // namespace lumic
