// Field tables of records: each record type declares its fields once (name, member, tag,
// public flag) and encoders, decoders and database helpers walk them in declaration order.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/value.h"

namespace ostrel {

class Record;

// One field of a record type. The accessors belong to the concrete type whose table holds
// the field, so they are only ever given records of that type (through its Fields()).
struct Field {
  std::string_view name;
  std::string_view tag;  // key:"value" pairs, as TagLookup reads them
  bool is_public;        // the encoders and record helpers see only public fields
  Value (*getter)(const Record&);
  bool (*setter)(Record&, const Value&);

  Value Get(const Record& rec) const { return getter(rec); }
  // Stores the value when its kind fits the member (see FieldCodec); otherwise the member
  // stays as it was and the error says why.
  Error Set(Record& rec, const Value& v) const;
  // The tag's value under `key`, empty when absent.
  std::string Tag(std::string_view key) const;
};

// A record: a native type with a field table. Records that travel in a Value also derive
// from Object; callers find the table with As<Record>().
class Record {
 public:
  virtual ~Record() = default;
  virtual std::span<const Field> Fields() const = 0;
};

// The field named `name` (exact match), or null.
const Field* FindField(const Record& rec, std::string_view name);

// The value under `key` in a tag of key:"value" pairs separated by blanks; nullopt when the
// key is absent or the tag is malformed before it.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key);
// TagLookup with the empty text for an absent key.
std::string TagGet(std::string_view tag, std::string_view key);

// Conversions between a member of type M and a Value. Get gives the value with the kind the
// member's type has; Set stores a value whose kind fits and returns false otherwise.
// Specialise it for member types of your own.
template <class M, class Enable = void>
struct FieldCodec {
  static_assert(sizeof(M) == 0, "no ostrel::FieldCodec for this member type");
};

template <>
struct FieldCodec<bool> {
  static Value Get(bool m) { return Value(m); }
  static bool Set(bool& m, const Value& v) {
    if (v.kind() != Kind::Bool) return false;
    m = v.AsBool();
    return true;
  }
};

// Integers take any integer kind whose value fits the member's range.
template <class M>
struct FieldCodec<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
  static_assert(!std::is_same_v<M, char>, "say signed char, unsigned char or int32_t");
  static Value Get(M m) { return Value(m); }
  static bool Set(M& m, const Value& v) {
    if (v.IsSigned()) {
      std::int64_t x = v.AsInt();
      if (!std::in_range<M>(x)) return false;
      m = static_cast<M>(x);
      return true;
    }
    if (v.IsUnsigned()) {
      std::uint64_t x = v.AsUint();
      if (!std::in_range<M>(x)) return false;
      m = static_cast<M>(x);
      return true;
    }
    return false;
  }
};

// Enumerations are stored as their underlying integer.
template <class M>
struct FieldCodec<M, std::enable_if_t<std::is_enum_v<M>>> {
  using U = std::underlying_type_t<M>;
  static Value Get(M m) { return FieldCodec<U>::Get(static_cast<U>(m)); }
  static bool Set(M& m, const Value& v) {
    U u{};
    if (!FieldCodec<U>::Set(u, v)) return false;
    m = static_cast<M>(u);
    return true;
  }
};

// Floats take float and integer kinds.
template <class M>
struct FieldCodec<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static_assert(!std::is_same_v<M, long double>, "use float or double");
  static Value Get(M m) { return Value(m); }
  static bool Set(M& m, const Value& v) {
    if (v.IsFloat()) {
      m = static_cast<M>(v.AsFloat());
    } else if (v.IsSigned()) {
      m = static_cast<M>(v.AsInt());
    } else if (v.IsUnsigned()) {
      m = static_cast<M>(v.AsUint());
    } else {
      return false;
    }
    return true;
  }
};

// Texts take texts and bytes.
template <>
struct FieldCodec<std::string> {
  static Value Get(const std::string& m) { return Value(m); }
  static bool Set(std::string& m, const Value& v) {
    if (v.kind() == Kind::String) {
      m = v.AsString();
    } else if (v.kind() == Kind::Bytes) {
      m = v.AsBytes().str();
    } else {
      return false;
    }
    return true;
  }
};

// Bytes take bytes (kept as an owned copy when the value only borrows them) and texts.
template <>
struct FieldCodec<Bytes> {
  static Value Get(const Bytes& m) { return Value(m); }
  static bool Set(Bytes& m, const Value& v) {
    if (v.kind() == Kind::Bytes) {
      m = v.AsBytes().Detach();
    } else if (v.kind() == Kind::String) {
      m = Bytes::Copy(v.AsString());
    } else {
      return false;
    }
    return true;
  }
};

template <>
struct FieldCodec<Time> {
  static Value Get(Time m) { return Value(m); }
  static bool Set(Time& m, const Value& v) {
    if (v.kind() != Kind::Time) return false;
    m = v.AsTime();
    return true;
  }
};

template <>
struct FieldCodec<Duration> {
  static Value Get(Duration m) { return Value(m); }
  static bool Set(Duration& m, const Value& v) {
    if (v.kind() != Kind::Duration) return false;
    m = v.AsDuration();
    return true;
  }
};

// An error member is null (success) for a null value.
template <>
struct FieldCodec<Error> {
  static Value Get(const Error& m) { return Value(m); }
  static bool Set(Error& m, const Value& v) {
    if (v.IsNull()) {
      m = nullptr;
    } else if (v.kind() == Kind::Error) {
      m = v.AsError();
    } else {
      return false;
    }
    return true;
  }
};

template <>
struct FieldCodec<List> {
  static Value Get(const List& m) { return Value(m); }
  static bool Set(List& m, const Value& v) {
    if (v.kind() != Kind::List) return false;
    m = v.AsList();
    return true;
  }
};

// A member of any type takes every value.
template <>
struct FieldCodec<Value> {
  static Value Get(const Value& m) { return m; }
  static bool Set(Value& m, const Value& v) {
    m = v;
    return true;
  }
};

// A shared object takes null and objects that are (or derive from) its type.
template <class T>
struct FieldCodec<std::shared_ptr<T>, std::enable_if_t<std::is_base_of_v<Object, T>>> {
  static Value Get(const std::shared_ptr<T>& m) {
    return Value(std::const_pointer_cast<std::remove_const_t<T>>(m));
  }
  static bool Set(std::shared_ptr<T>& m, const Value& v) {
    if (v.IsNull()) {
      m = nullptr;
      return true;
    }
    auto p = v.As<std::remove_const_t<T>>();
    if (!p) return false;
    m = std::move(p);
    return true;
  }
};

// The table entry of member `Member` of record type T.
template <class T, auto Member>
Field MakeField(std::string_view name, std::string_view tag, bool is_public) {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
  return Field{
      name,
      tag,
      is_public,
      [](const Record& rec) -> Value {
        return FieldCodec<M>::Get(static_cast<const T&>(rec).*Member);
      },
      [](Record& rec, const Value& v) -> bool {
        return FieldCodec<M>::Set(static_cast<T&>(rec).*Member, v);
      },
  };
}

}  // namespace ostrel

// Declares the field table of a record type; place it in a public section of the type, which
// derives from ostrel::Record. The fields, in declaration order:
//   PEX_FIELD(member, tag)              public field named as the member
//   PEX_NAMED_FIELD(member, name, tag)  public field with another name
//   PEX_PRIVATE_FIELD(member, tag)      field that encoders and record helpers skip
// The table is also reachable without an object as Type::StaticFields().
#define PEX_RECORD(Type, ...)                                  \
  std::span<const ::ostrel::Field> Fields() const override {   \
    return StaticFields();                                     \
  }                                                            \
  static std::span<const ::ostrel::Field> StaticFields() {     \
    using PexRecordSelf = Type;                                \
    static const ::ostrel::Field pex_fields[] = {__VA_ARGS__}; \
    return pex_fields;                                         \
  }

#define PEX_FIELD(member, tag) \
  ::ostrel::MakeField<PexRecordSelf, &PexRecordSelf::member>(#member, tag, true)
#define PEX_NAMED_FIELD(member, name, tag) \
  ::ostrel::MakeField<PexRecordSelf, &PexRecordSelf::member>(name, tag, true)
#define PEX_PRIVATE_FIELD(member, tag) \
  ::ostrel::MakeField<PexRecordSelf, &PexRecordSelf::member>(#member, tag, false)
