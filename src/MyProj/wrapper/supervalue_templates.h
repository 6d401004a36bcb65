// The template members of SuperValue: the setters that take values of any type (which types
// they store themselves and which they hand to the native-value encoder), lookups by
// segments and filling from native values. Included by supervalue.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "MyProj/wrapper/supervalue_handle.h"
#include "lumic/encoder.h"
#include "lumic/value.h"
#include "ostrel/bytes.h"
#include "ostrel/record.h"
#include "ostrel/strmap.h"
#include "ostrel/value.h"

namespace myproj::wrapper {
namespace sv_detail {

template <class T>
inline constexpr bool kHoldsNothing =
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate> ||
    std::is_same_v<T, std::nullopt_t>;

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> ||
                                std::is_same_v<T, std::string_view> ||
                                (std::is_array_v<T> &&
                                 std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
inline constexpr bool kIsCharPointer = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Handles given by value, as an optional, or through a pointer.
template <class T>
inline constexpr bool kIsHandle =
    std::is_same_v<T, SuperValue> || std::is_same_v<T, std::optional<SuperValue>> ||
    std::is_same_v<T, std::shared_ptr<SuperValue>> ||
    std::is_same_v<T, std::shared_ptr<const SuperValue>> || std::is_same_v<T, SuperValue*> ||
    std::is_same_v<T, const SuperValue*>;

template <class T>
inline constexpr bool kIsBytes =
    std::is_same_v<T, ostrel::Bytes> || std::is_same_v<T, std::vector<std::uint8_t>>;

// Maps from texts to values of any type.
template <class T>
constexpr bool IsAnyValueMap() {
  if constexpr (lumic::encoder_detail::MapLike<T>) {
    return std::is_same_v<typename T::key_type, std::string> &&
           std::is_same_v<typename T::mapped_type, ostrel::Value>;
  }
  return false;
}

template <class T>
std::string_view BytesText(const T& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Calls fn with the handle a handle-like value gives, when it gives one.
template <class T, class F>
void WithHandle(const T& h, F&& fn) {
  if constexpr (std::is_same_v<T, SuperValue>) {
    fn(h);
  } else {
    if (h) fn(*h);
  }
}

// The key of a pair of SetKeyValues, when it is a text.
template <class K>
std::optional<std::string_view> PairKey(const K& k) {
  if constexpr (std::is_same_v<K, ostrel::Value>) {
    if (k.kind() == ostrel::Kind::String) return std::string_view(k.AsString());
    return std::nullopt;
  } else if constexpr (kIsCharPointer<K>) {
    if (k == nullptr) return std::nullopt;
    return std::string_view(k);
  } else if constexpr (kIsText<K>) {
    return std::string_view(k);
  } else {
    return std::nullopt;
  }
}

inline void SetPairs(SuperValue&) {}

template <class K, class V, class... Rest>
void SetPairs(SuperValue& sv, const K& key, const V& value, const Rest&... rest) {
  if (auto k = PairKey(key)) sv.SetKeyValue(*k, value);
  SetPairs(sv, rest...);
}

}  // namespace sv_detail

template <class... S>
std::optional<SuperValue> SuperValue::ValueByPathEx(const S&... segments) const {
  return Wrap(val_ ? val_->ValueByPath(segments...) : nullptr);
}

template <class T>
void SuperValue::SetPathValue(std::string_view path, const T& value) {
  lumic::SetValue(ForcePathNode(ValueType::Object, path), value);
}

template <class T>
SuperValue& SuperValue::SetKeyValue(std::string_view key, const T& value) {
  NuboValue* n = Live();
  if constexpr (std::is_same_v<T, ostrel::Value>) {
    SetKeyDynamic(key, value);
  } else if constexpr (sv_detail::kHoldsNothing<T>) {
    // nothing to store
  } else if constexpr (sv_detail::kIsHandle<T>) {
    sv_detail::WithHandle(value, [&](const SuperValue& h) { LinkKey(key, h); });
  } else if constexpr (sv_detail::kIsText<T>) {
    n->SetKeyString(key, std::string_view(value));
  } else if constexpr (sv_detail::kIsCharPointer<T>) {
    if (value != nullptr) n->SetKeyString(key, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    n->SetKeyBool(key, value);
  } else if constexpr (sv_detail::kIsInteger<T>) {
    n->SetKeyInt(key, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    n->SetKeyDouble(key, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, ostrel::Time>) {
    n->SetKeyInt(key, value.Unix());
  } else {
    lumic::SetKeyvalue(n, key, value, n->ValueCache());
  }
  return *this;
}

template <class... P>
SuperValue& SuperValue::SetKeyValues(const P&... pairs) {
  static_assert(sizeof...(P) % 2 == 0, "kv Pairs 长度必须是双数");
  Live();
  sv_detail::SetPairs(*this, pairs...);
  return *this;
}

template <class T>
SuperValue& SuperValue::SetIndexValue(std::int64_t index, const T& value) {
  NuboValue* n = Live();
  if constexpr (std::is_same_v<T, ostrel::Value>) {
    SetIndexDynamic(index, value);
  } else if constexpr (sv_detail::kHoldsNothing<T>) {
    n->SetIndexString(index, "");
  } else if constexpr (sv_detail::kIsHandle<T>) {
    sv_detail::WithHandle(value, [&](const SuperValue& h) { LinkIndex(index, h); });
  } else if constexpr (sv_detail::kIsText<T>) {
    n->SetIndexString(index, std::string_view(value));
  } else if constexpr (sv_detail::kIsCharPointer<T>) {
    n->SetIndexString(index, value != nullptr ? std::string_view(value) : std::string_view());
  } else if constexpr (std::is_same_v<T, bool>) {
    n->SetIndexBool(index, value);
  } else if constexpr (sv_detail::kIsInteger<T>) {
    n->SetIndexInt(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    n->SetIndexFloat(index, value);
  } else if constexpr (std::is_same_v<T, double>) {
    n->SetIndexDouble(index, value);
  } else if constexpr (std::is_same_v<T, ostrel::Time>) {
    n->SetIndexTime(index, value);
  } else if constexpr (sv_detail::kIsBytes<T>) {
    n->SetIndexString(index, sv_detail::BytesText(value));
  } else {
    n->SetIndexString(index, "");
  }
  return *this;
}

template <class T>
bool SuperValue::CheckSetValue(std::string_view key, const T& value) {
  if constexpr (std::is_constructible_v<ostrel::Value, const T&>) {
    if (VarByName(key) == ostrel::Value(value)) return false;
  }
  SetKeyValue(key, value);
  return true;
}

template <class V>
void SuperValue::FromEntry(std::string_view key, const V& value, bool is_public) {
  NuboValue* n = Live();
  if constexpr (std::is_same_v<V, bool>) {
    n->SetKeyBool(key, value);
  } else if constexpr (sv_detail::kIsInteger<V> || std::is_enum_v<V>) {
    n->SetKeyInt(key, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<V, float>) {
    n->SetKeyFloat(key, value);
  } else if constexpr (std::is_same_v<V, double>) {
    n->SetKeyDouble(key, value);
  } else if constexpr (sv_detail::kIsText<V>) {
    n->SetKeyString(key, std::string_view(value));
  } else if constexpr (lumic::encoder_detail::PointerTraits<V>::value &&
                       !lumic::encoder_detail::NodeReference<V>) {
    if (value) FromEntry(key, *value, is_public);  // one step
  } else {
    if (is_public) lumic::SetKeyvalue(n, key, value, n->ValueCache());
  }
}

template <class M>
void SuperValue::FromMap(const M& map) {
  using K = typename M::key_type;
  if constexpr (sv_detail::kIsText<K>) {
    for (const auto& [k, v] : map)
      FromEntry(k, v, true);
  }
}

template <class T>
void SuperValue::From(const T& value) {
  NuboValue* n = Live();
  using lumic::encoder_detail::PointerTraits;
  if constexpr (std::is_same_v<T, ostrel::Value>) {
    FromDynamic(value);
  } else if constexpr (sv_detail::kHoldsNothing<T>) {
    // nothing to write
  } else if constexpr (sv_detail::kIsText<T>) {
    n->SetString(std::string_view(value));
  } else if constexpr (std::is_same_v<T, ostrel::List>) {
    for (std::size_t i = 0; i < value.size(); i++)
      lumic::SetIndexvalue(n, static_cast<std::int64_t>(i), value[i], n->ValueCache());
  } else if constexpr (sv_detail::IsAnyValueMap<T>()) {
    for (const auto& [k, v] : value)
      lumic::SetKeyvalue(n, k, v, n->ValueCache());
  } else if constexpr (std::is_base_of_v<ostrel::StrMap, T>) {
    for (const auto& [k, v] : value.items())
      n->SetKeyString(k, v);
  } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long> ||
                       std::is_same_v<T, unsigned char>) {
    n->SetInt(static_cast<std::int64_t>(value));
  } else if constexpr (PointerTraits<T>::value) {
    using P = typename PointerTraits<T>::Pointee;
    if constexpr (lumic::encoder_detail::MapLike<P> || std::is_base_of_v<ostrel::Record, P>) {
      if (value) From(*value);
    }
  } else if constexpr (lumic::encoder_detail::MapLike<T>) {
    FromMap(value);
  } else if constexpr (std::is_base_of_v<ostrel::Record, T>) {
    FromRecord(value);
  }
  // Anything else (signed integers, floats, bools, typed lists, ...) writes nothing.
}

}  // namespace myproj::wrapper
