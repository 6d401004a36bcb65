// The native-value decoder: NuboValue::ToStdValue fills native variables, containers and
// records (through their field tables) from a node, with self-reading classes and a registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "lumic/encoder.h"
#include "lumic/value.h"
#include "ostrel/bytes.h"
#include "ostrel/record.h"
#include "ostrel/strmap.h"
#include "ostrel/value.h"

namespace lumic {

// A class that reads its value from a node itself.
class NuboValueUnMarshaler {
 public:
  virtual ~NuboValueUnMarshaler() = default;
  virtual void DecodeFromNuboValue(const NuboValue& node) = 0;
};

// A decoding function registered for a class: the variable to fill (of that class) and the
// node.
using StdValueFromNuboValue = std::function<void(void* target, const NuboValue& node)>;

// Adds (or with an empty function removes) the decoding function of a class.
void RegisterStdValueFromNuboValue(std::type_index type, StdValueFromNuboValue fn);
template <class T>
void RegisterStdValueFromNuboValue(std::function<void(T&, const NuboValue&)> fn) {
  if (!fn) {
    RegisterStdValueFromNuboValue(typeid(T), nullptr);
    return;
  }
  RegisterStdValueFromNuboValue(
      typeid(T), [fn = std::move(fn)](void* t, const NuboValue& n) { fn(*static_cast<T*>(t), n); });
}
// The function registered for the class, or an empty one.
StdValueFromNuboValue FindStdValueFromNuboValue(std::type_index type);

// The native maps the decoder fills; a nested map inside converted values travels in a Value as
// a ValueMap object, which the encoder writes back as the map.
using AnyMap = std::map<std::string, ostrel::Value, std::less<>>;
using TextMap = std::map<std::string, std::string, std::less<>>;
class ValueMap : public ostrel::Object, public NuboValueMarshaler {
 public:
  AnyMap items;
  void EncodeToNuboValue(NuboValue* node) const override { SetValue(node, items); }
};

// A member that a Value cannot carry (a nested record, a typed list) as its field table hands it
// out: a view of the member in place, valid while the record lives. The decoder fills the member
// through it and the encoder writes the member through it.
class FieldView : public ostrel::Object, public NuboValueMarshaler {
 public:
  virtual void DecodeFrom(const NuboValue& node, bool ignore_case) = 0;
  virtual const std::type_info& MemberType() const = 0;
  virtual void* Member() = 0;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// The value of a node as the conversion rule gives it (a list of any values, a map).
ostrel::Value ConvertNode(const NuboValue& n, bool ignore_case);
void FillAnyMap(const NuboValue& n, AnyMap& m, bool ignore_case);
void FillAnyList(const NuboValue& n, ostrel::List& l, bool ignore_case);
void FillStrMap(const NuboValue& n, ostrel::StrMap& m);
// The record rule: the node's pairs into the public fields of the record.
void DecodeRecord(const NuboValue& n, ostrel::Record& rec, bool ignore_case);
// The object a holder refers to: self-reading, registered, a view, a record or a map.
bool DecodeObject(const NuboValue& n, ostrel::Object& obj, bool ignore_case, bool registry);
// Bytes and Ext nodes: the payload (Ext without its type byte), else nothing.
inline std::string_view Payload(const NuboValue& n) {
  return n.Binary();
}

template <class V>
void DecodeElement(const NuboValue& n, V& v, bool ignore_case);

// growSliceValue: at most 256 zero elements more, up to the wanted length.
template <class V>
void growSliceValue(std::vector<V>& list, std::size_t want) {
  std::size_t add = want > list.size() ? std::min<std::size_t>(want - list.size(), 256) : 0;
  list.resize(list.size() + add);
}

// The list rule (decodeArray2reflect).
template <class V>
bool decodeArray2reflect(const NuboValue& n, std::vector<V>& list, bool ignore_case) {
  if (n.Type() != ValueType::Array || n.Count() == 0) return false;
  auto want = static_cast<std::size_t>(n.Count());
  if (list.capacity() >= want) {
    list.resize(want);
  } else {
    list.resize(list.capacity());
  }
  auto elems = n.Elements();
  for (std::size_t i = 0; i < want; i++) {
    if (i >= list.size()) growSliceValue(list, want);
    if (elems[i] == nullptr) continue;
    DecodeElement(*elems[i], list[i], ignore_case);
  }
  return true;
}

// The value rule: one field or list element from one node.
template <class V>
void DecodeElement(const NuboValue& n, V& v, bool ignore_case) {
  if constexpr (std::is_base_of_v<NuboValueUnMarshaler, V>) {
    v.DecodeFromNuboValue(n);
    return;
  } else {
    if (auto fn = FindStdValueFromNuboValue(typeid(V))) {
      fn(&v, n);
      return;
    }
    if constexpr (std::is_same_v<V, bool>) {
      v = n.BoolDef(false);
    } else if constexpr (std::is_integral_v<V>) {
      v = static_cast<V>(n.IntDef(0));  // cut to the width
    } else if constexpr (std::is_floating_point_v<V>) {
      v = static_cast<V>(n.DoubleDef(0));
    } else if constexpr (std::is_same_v<V, std::string>) {
      v = n.StringDef({});
    } else if constexpr (std::is_same_v<V, ostrel::Time>) {
      v = n.GoTimeDef(ostrel::Time());
    } else if constexpr (std::is_same_v<V, ostrel::Duration>) {
      v = ostrel::Duration(n.IntDef(0));
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> ||
                         std::is_same_v<V, ostrel::Bytes>) {
      // Byte strings: the bytes of a Binary or Ext node, or an Array of numbers.
      if (n.Type() == ValueType::Binary || n.Type() == ValueType::Ext) {
        std::string_view p = Payload(n);
        if constexpr (std::is_same_v<V, ostrel::Bytes>) {
          v = ostrel::Bytes::Copy(p);
        } else {
          v.assign(p.begin(), p.end());
        }
      } else if constexpr (std::is_same_v<V, ostrel::Bytes>) {
        std::vector<std::uint8_t> list(v.data(), v.data() + v.size());
        if (decodeArray2reflect(n, list, ignore_case)) v = ostrel::Bytes::Own(std::move(list));
      } else {
        decodeArray2reflect(n, v, ignore_case);
      }
    } else if constexpr (std::is_same_v<V, ostrel::List>) {
      // A list of any values: element by element, by the conversion rule.
      if (n.Type() != ValueType::Array || n.Count() == 0) return;
      v.resize(static_cast<std::size_t>(n.Count()));
      for (std::size_t i = 0; i < v.size(); i++) {
        const NuboValue* e = n.Elements()[i];
        v[i] = e ? ConvertNode(*e, ignore_case) : ostrel::Value();
      }
    } else if constexpr (IsVector<V>::value) {
      decodeArray2reflect(n, v, ignore_case);
    } else if constexpr (std::is_base_of_v<ostrel::Record, V>) {
      DecodeRecord(n, v, ignore_case);
    }
    // Anything else (references, maps, holders of any value) is left as it was.
  }
}

// A target given by reference.
template <class T>
bool DecodeRef(const NuboValue& n, T& t, bool ignore_case) {
  using ostrel::Value, ostrel::Time, ostrel::List, ostrel::Record;
  if constexpr (std::is_const_v<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, Value>) {
    ostrel::ObjectRef obj = t.kind() == ostrel::Kind::Object ? t.AsObject() : nullptr;
    return obj && DecodeObject(n, *obj, ignore_case, false);
  } else if constexpr (std::is_same_v<T, bool>) {
    t = n.BoolDef(false);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    t = static_cast<T>(n.IntDef(0));  // cut to the width
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    t = n.FloatDef(0);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    t = n.DoubleDef(0);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    t = n.StringDef({});
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    t = n.GoTimeDef(Time());
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    std::string_view p = Payload(n);
    t.insert(t.end(), p.begin(), p.end());
    return true;
  } else if constexpr (std::is_same_v<T, ostrel::Bytes>) {
    std::string joined(t.str());
    joined.append(Payload(n));
    t = ostrel::Bytes::Own(std::move(joined));
    return true;
  } else if constexpr (std::is_same_v<T, std::span<std::uint8_t>>) {
    std::string_view p = Payload(n);
    std::size_t k = std::min(p.size(), t.size());
    std::copy_n(p.begin(), k, t.begin());
    return true;
  } else if constexpr (std::is_same_v<T, List>) {
    if (n.Type() != ValueType::Array) return false;
    FillAnyList(n, t, ignore_case);
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (n.Type() != ValueType::Array) return false;
    for (const NuboValue* e : n.Elements())
      t.push_back(e ? e->StringDef({}) : std::string());
    return true;
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    if (n.Type() != ValueType::Object) return false;
    FillAnyMap(n, t, ignore_case);
    return true;
  } else if constexpr (std::is_same_v<T, TextMap>) {
    if (n.Type() != ValueType::Object) return false;
    for (const strkv& kv : n.Pairs().strkvs())
      t.insert_or_assign(std::string(kv.K.view()), kv.V ? kv.V->StringDef({}) : std::string());
    return true;
  } else if constexpr (std::is_base_of_v<ostrel::StrMap, T>) {
    if (n.Type() != ValueType::Object) return false;
    FillStrMap(n, t);
    return true;
  } else if constexpr (std::is_base_of_v<NuboValueUnMarshaler, T>) {
    t.DecodeFromNuboValue(n);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (n.Type() != ValueType::Array) return false;
    decodeArray2reflect(n, t, ignore_case);
    return true;
  } else if constexpr (std::is_base_of_v<Record, T>) {
    if (n.Type() != ValueType::Object) return false;
    DecodeRecord(n, t, ignore_case);
    return true;
  } else {
    return false;
  }
}

// A target given by value: scalars cannot be written; views, pointers and holders of objects
// lead to what they refer to.
template <class T>
bool DecodeHeld(const NuboValue& n, T& t, bool ignore_case) {
  if constexpr (std::is_same_v<T, std::span<std::uint8_t>> || std::is_same_v<T, ostrel::Value>) {
    return DecodeRef(n, t, ignore_case);
  } else if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_pointer_v<std::remove_pointer_t<T>>) {
      return false;  // a reference to a reference
    } else {
      return t != nullptr && DecodeRef(n, *t, ignore_case);
    }
  } else {
    return false;
  }
}

// In-place view of a member of type M.
template <class M>
class MemberView final : public FieldView {
 public:
  explicit MemberView(M* m) : m_(m) {}
  void DecodeFrom(const NuboValue& node, bool ignore_case) override {
    DecodeElement(node, *m_, ignore_case);
  }
  const std::type_info& MemberType() const override { return typeid(M); }
  void* Member() override { return m_; }
  void EncodeToNuboValue(NuboValue* node) const override { SetValue(node, *m_); }

 private:
  M* m_;
};

// Field tables hand nested records and typed lists out as views; storing a view of another
// member of the same type copies that member.
template <class M>
struct ViewFieldCodec {
  static ostrel::Value Get(const M& m) {
    return ostrel::Value(std::make_shared<MemberView<M>>(const_cast<M*>(&m)));
  }
  static bool Set(M& m, const ostrel::Value& v) {
    auto view = v.As<FieldView>();
    if (!view || view->MemberType() != typeid(M)) return false;
    auto* from = static_cast<M*>(view->Member());
    if (from != &m) m = *from;
    return true;
  }
};

}  // namespace detail

template <class T>
bool NuboValue::ToStdValue(T&& target, bool ignore_case) const {
  if constexpr (std::is_lvalue_reference_v<T>) {
    return detail::DecodeRef(*this, target, ignore_case);
  } else {
    return detail::DecodeHeld(*this, target, ignore_case);
  }
}

}  // namespace lumic

// Nested records and typed lists as record fields.
template <class M>
struct ostrel::FieldCodec<M, std::enable_if_t<std::is_base_of_v<ostrel::Record, M>>>
    : lumic::detail::ViewFieldCodec<M> {};
template <class E>
struct ostrel::FieldCodec<std::vector<E>, std::enable_if_t<!std::is_same_v<E, ostrel::Value>>>
    : lumic::detail::ViewFieldCodec<std::vector<E>> {};
