// The native-value encoder: stores C++ values (texts, numbers, times, bytes, lists, maps,
// records with field tables, self-writing values) and ostrel::Values into the value tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lumic/value.h"
#include "ostrel/bytes.h"
#include "ostrel/record.h"
#include "ostrel/strmap.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace lumic {

// A value that writes itself into a node. The encoder hands it the node itself (SetValue)
// or a new Int child, whose kind and content it then sets.
class NuboValueMarshaler {
 public:
  virtual ~NuboValueMarshaler() = default;
  virtual void EncodeToNuboValue(NuboValue* node) const = 0;
};

// Types with an EncodeToNuboValue(NuboValue*) const member, NuboValueMarshalers included.
template <class T>
concept SelfWriting = requires(const T& v, NuboValue* n) {
  v.EncodeToNuboValue(n);
};

namespace encoder_detail {

// Where an encoding goes: the node itself, the child under a key, or the element at an index.
struct Slot {
  enum class Where : std::uint8_t { Self, Key, Index };
  NuboValue* node;
  Where where;
  std::string_view key;
  std::int64_t index;
  ValueCache* cache;  // where new nodes come from (null: allocated one by one)

  static Slot Self(NuboValue* n) { return {n, Where::Self, {}, -1, n->ValueCache()}; }
  static Slot Key(NuboValue* n, std::string_view k, ValueCache* c) {
    return {n, Where::Key, k, -1, c};
  }
  static Slot Index(NuboValue* n, std::int64_t i, ValueCache* c) {
    return {n, Where::Index, {}, i, c};
  }
};

// The rows of the class table and the shared steps of the rules; in encoder.cpp.
void PutText(const Slot& s, std::string_view v);
void PutBool(const Slot& s, bool v);
void PutInt(const Slot& s, std::int64_t v);
void PutFloat(const Slot& s, float v);
void PutDouble(const Slot& s, double v);
void PutTime(const Slot& s, ostrel::Time v);
void PutBytes(const Slot& s, std::string_view v);
// A node given by value: a new node with its content, sharing its children.
void PutNodeCopy(const Slot& s, const NuboValue& v);
// A reference to a node: linked (copied when the slot is the node itself); null writes nothing.
void PutNodeRef(const Slot& s, const NuboValue* v);
// The node itself emptied to the kind, or the child of the kind (reused as it is).
NuboValue* Container(const Slot& s, ValueType kind);
// The node itself, or a child obtained as Int, for a self-writing value.
NuboValue* SelfWritingTarget(const Slot& s);
// An empty map of the generic rule: nothing on the node itself, else the shared Null node.
void PutEmptyMap(const Slot& s);
void PutRecord(const Slot& s, const ostrel::Record& rec);
void PutDynamic(const Slot& s, const ostrel::Value& v);

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

// References the encoder follows: raw, shared and unique pointers (not to nodes).
template <class T>
struct PointerTraits {
  static constexpr bool value = false;
};
template <class E>
struct PointerTraits<E*> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<E>;
};
template <class E>
struct PointerTraits<std::shared_ptr<E>> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<E>;
};
template <class E, class D>
struct PointerTraits<std::unique_ptr<E, D>> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<E>;
};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
  m.empty();
};

template <class T>
concept NodeReference = std::is_same_v<T, NuboValue*> || std::is_same_v<T, const NuboValue*> ||
    std::is_same_v<T, ValueRef>;

// The maps of the class table: text keys to any values, to texts or to signed integers.
template <class T>
constexpr bool IsTableMap() {
  if constexpr (MapLike<T>) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    return std::is_same_v<K, std::string> &&
           (std::is_same_v<V, ostrel::Value> || std::is_same_v<V, std::string> ||
            std::is_same_v<V, int> || std::is_same_v<V, long> || std::is_same_v<V, long long>);
  }
  return false;
}

template <class T>
void Encode(const Slot& s, const T& v);

// The key text of a generic map's key: integers in decimal, texts themselves; false for any
// other key type (and for a null reference key).
template <class K>
bool MapKeyText(const K& k, std::string& out) {
  if constexpr (kIsText<K>) {
    out.assign(k);
    return true;
  } else if constexpr (std::is_enum_v<K>) {
    return MapKeyText(static_cast<std::underlying_type_t<K>>(k), out);
  } else if constexpr (kIsInteger<K>) {
    out = std::to_string(k);
    return true;
  } else if constexpr (PointerTraits<K>::value) {
    if (!k) return false;
    return MapKeyText(*k, out);
  } else {
    return false;
  }
}

template <class K>
constexpr bool IsMapKeyType() {
  if constexpr (PointerTraits<K>::value) {
    return IsMapKeyType<typename PointerTraits<K>::Pointee>();
  } else {
    return kIsText<K> || std::is_enum_v<K> || kIsInteger<K>;
  }
}

// The value of one entry of a generic map, stored under its key: scalars by their
// representation, then self-writing values, times, and the whole encoder for the rest.
template <class V>
void PutMapItem(NuboValue* target, std::string_view key, const V& v, ValueCache* cache) {
  Slot s = Slot::Key(target, key, cache);
  if constexpr (std::is_same_v<V, bool>) {
    PutBool(s, v);
  } else if constexpr (kIsInteger<V>) {
    PutInt(s, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_enum_v<V>) {
    PutInt(s, static_cast<std::int64_t>(v));
  } else if constexpr (IsDuration<V>::value) {
    PutInt(s, static_cast<std::int64_t>(v.count()));
  } else if constexpr (std::is_same_v<V, float>) {
    PutFloat(s, v);
  } else if constexpr (std::is_same_v<V, double>) {
    PutDouble(s, v);
  } else if constexpr (kIsText<V>) {
    PutText(s, v);
  } else if constexpr (SelfWriting<V>) {
    v.EncodeToNuboValue(SelfWritingTarget(s));
  } else if constexpr (std::is_same_v<V, ostrel::Time>) {
    PutTime(s, v);
  } else {
    Encode(s, v);
  }
}

template <class T>
void EncodeMap(const Slot& s, const T& m) {
  using K = typename T::key_type;
  if (m.empty()) {
    PutEmptyMap(s);
    return;
  }
  NuboValue* target = Container(s, ValueType::Object);
  if constexpr (IsMapKeyType<K>()) {
    std::string key;
    for (const auto& [k, v] : m) {
      if (MapKeyText(k, key)) PutMapItem(target, key, v, s.cache);
    }
  }
}

// Follows references as far as they go: on_value gets what they lead to, on_null is called
// for a null reference met on the way.
template <class T, class F, class N>
void getRealValue(const T& v, F&& on_value, N&& on_null) {
  if constexpr (PointerTraits<T>::value && !NodeReference<T>) {
    if (!v) {
      on_null();
    } else {
      getRealValue(*v, on_value, on_null);
    }
  } else {
    on_value(v);
  }
}

template <class T>
void EncodeList(const Slot& s, const T& list) {
  NuboValue* target = Container(s, ValueType::Array);
  ValueCache* cache = s.cache;
  for (std::size_t i = 0; i < list.size(); i++) {
    auto index = static_cast<std::int64_t>(i);
    getRealValue(
        list[i], [&](const auto& e) { Encode(Slot::Index(target, index, cache), e); },
        [&] { target->SetIndexCached(index, ValueType::Null, cache); });
  }
}

template <class T>
void Encode(const Slot& s, const T& v) {
  if constexpr (std::is_same_v<T, ostrel::Value>) {
    PutDynamic(s, v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate> ||
                       std::is_same_v<T, std::nullopt_t>) {
    // holds nothing: writes nothing
  } else if constexpr (IsOptional<T>::value) {
    if (v) Encode(s, *v);
  } else if constexpr (kIsText<T>) {
    PutText(s, v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v != nullptr) PutText(s, v);
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    PutText(s, std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    PutBool(s, v);
  } else if constexpr (std::is_same_v<T, char>) {
    static_assert(sizeof(T) == 0, "say signed char, unsigned char or int32_t");
  } else if constexpr (kIsInteger<T>) {
    PutInt(s, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    PutFloat(s, v);
  } else if constexpr (std::is_same_v<T, double>) {
    PutDouble(s, v);
  } else if constexpr (std::is_same_v<T, ostrel::Time>) {
    PutTime(s, v);
  } else if constexpr (std::is_same_v<T, ostrel::Bytes>) {
    PutBytes(s, v.view());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    PutBytes(s, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                       std::is_same_v<T, std::vector<std::string_view>>) {
    NuboValue* target = Container(s, ValueType::Array);
    for (std::size_t i = 0; i < v.size(); i++)
      target->SetIndexCached(static_cast<std::int64_t>(i), ValueType::String, s.cache)
          ->SetString(v[i]);
  } else if constexpr (std::is_same_v<T, ostrel::List>) {
    NuboValue* target = Container(s, ValueType::Array);
    for (std::size_t i = 0; i < v.size(); i++)
      Encode(Slot::Index(target, static_cast<std::int64_t>(i), s.cache), v[i]);
  } else if constexpr (IsTableMap<T>()) {
    NuboValue* target = Container(s, ValueType::Object);
    for (const auto& [k, e] : v)
      Encode(Slot::Key(target, k, s.cache), e);
  } else if constexpr (std::is_same_v<T, NuboValue>) {
    PutNodeCopy(s, v);
  } else if constexpr (std::is_same_v<T, ValueRef>) {
    PutNodeRef(s, v.get());
  } else if constexpr (std::is_same_v<T, NuboValue*> || std::is_same_v<T, const NuboValue*>) {
    PutNodeRef(s, v);
  } else if constexpr (SelfWriting<T>) {
    v.EncodeToNuboValue(SelfWritingTarget(s));
  } else if constexpr (std::is_base_of_v<NuboValueHolder, T>) {
    PutNodeRef(s, v.HeldNuboValue());
  } else if constexpr (PointerTraits<T>::value) {
    // One step; a reference to a reference writes nothing. Shared objects go by what they
    // are at run time.
    using P = typename PointerTraits<T>::Pointee;
    if constexpr (std::is_base_of_v<ostrel::Object, P> &&
                  std::is_same_v<T, std::shared_ptr<const P>>) {
      PutDynamic(s, ostrel::Value(std::const_pointer_cast<P>(v)));
    } else if constexpr (std::is_base_of_v<ostrel::Object, P> &&
                         std::is_same_v<T, std::shared_ptr<P>>) {
      PutDynamic(s, ostrel::Value(v));
    } else if constexpr (!PointerTraits<P>::value) {
      if (v) Encode(s, *v);
    }
  } else if constexpr (std::is_base_of_v<ostrel::StrMap, T>) {
    EncodeMap(s, v.items());
  } else if constexpr (MapLike<T>) {
    EncodeMap(s, v);
  } else if constexpr (IsVector<T>::value) {
    EncodeList(s, v);
  } else if constexpr (std::is_base_of_v<ostrel::Record, T>) {
    PutRecord(s, v);
  } else if constexpr (IsDuration<T>::value) {
    PutInt(s, static_cast<std::int64_t>(v.count()));
  } else if constexpr (std::is_enum_v<T>) {
    PutInt(s, static_cast<std::int64_t>(v));
  }
  // Anything else (fixed-length arrays, functions, queues, ...) writes nothing.
}

}  // namespace encoder_detail

// Makes the node the encoding of the value; the shared read-only nodes never change.
template <class T>
void SetValue(NuboValue* node, const T& value) {
  if (node == nullptr || node->ReadOnly()) return;
  encoder_detail::Encode(encoder_detail::Slot::Self(node), value);
}

// Stores the encoding of the value as the child under the key; new nodes come from cache.
template <class T>
void SetKeyvalue(NuboValue* node, std::string_view key, const T& value, ValueCache* cache) {
  if (node == nullptr) return;
  encoder_detail::Encode(encoder_detail::Slot::Key(node, key, cache), value);
}

// Stores the encoding at the index; a negative or too large index appends.
template <class T>
void SetIndexvalue(NuboValue* node, std::int64_t index, const T& value, ValueCache* cache) {
  if (node == nullptr) return;
  encoder_detail::Encode(encoder_detail::Slot::Index(node, index, cache), value);
}

}  // namespace lumic
