// Value: the closed variant that stands for a value of any type (nothing, numbers of each
// integer kind, texts, bytes, times, errors, lists and shared objects); Args is a list of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace ostrel {

// Base of every object that travels inside a Value. Capabilities are abstract classes that
// an object also derives from; callers find them with As<I>().
class Object {
 public:
  virtual ~Object() = default;
};

using ObjectRef = std::shared_ptr<Object>;

// The capability I of an object, or null when it lacks it.
template <class I>
std::shared_ptr<I> As(const ObjectRef& obj) {
  return std::dynamic_pointer_cast<I>(obj);
}

// The kinds a Value can hold. Integer kinds stay distinct because texts print the kind and
// some conversions treat them apart; Int and Uint are the machine-word integers.
enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,
  Time,
  Duration,
  Error,
  List,
  Object,
};

class Value;
using List = std::vector<Value>;
using Args = std::vector<Value>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  // Only a real bool: pointers and lambdas must not turn into one silently.
  template <class B>
  requires std::is_same_v<B, bool> Value(B v) : kind_(Kind::Bool), data_(v) {}
  Value(int v) : kind_(Kind::Int), data_(std::int64_t{v}) {}
  Value(long v) : kind_(Kind::Int64), data_(std::int64_t{v}) {}
  Value(long long v) : kind_(Kind::Int64), data_(std::int64_t{v}) {}
  Value(signed char v) : kind_(Kind::Int8), data_(std::int64_t{v}) {}
  Value(short v) : kind_(Kind::Int16), data_(std::int64_t{v}) {}
  Value(unsigned char v) : kind_(Kind::Uint8), data_(std::uint64_t{v}) {}
  Value(unsigned short v) : kind_(Kind::Uint16), data_(std::uint64_t{v}) {}
  Value(unsigned v) : kind_(Kind::Uint32), data_(std::uint64_t{v}) {}
  Value(unsigned long v) : kind_(Kind::Uint64), data_(std::uint64_t{v}) {}
  Value(unsigned long long v) : kind_(Kind::Uint64), data_(std::uint64_t{v}) {}
  Value(char) = delete;  // ambiguous: a byte or a character; say which with Int8/Uint8/Int32
  Value(float v) : kind_(Kind::Float32), data_(double{v}) {}
  Value(double v) : kind_(Kind::Float64), data_(v) {}
  Value(const char* v) : kind_(Kind::String), data_(std::string(v)) {}
  Value(std::string v) : kind_(Kind::String), data_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::String), data_(std::string(v)) {}
  Value(Bytes v) : kind_(Kind::Bytes), data_(std::move(v)) {}
  Value(Time v) : kind_(Kind::Time), data_(v) {}
  Value(Duration v) : kind_(Kind::Duration), data_(v) {}
  Value(Error v);
  Value(List v) : kind_(Kind::List), data_(std::move(v)) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
  Value(std::shared_ptr<T> v)
      : kind_(v ? Kind::Object : Kind::Null), data_(v ? Data(ObjectRef(std::move(v))) : Data()) {}

  // Explicit kinds where the C++ type does not say which one is meant.
  static Value Int32(std::int32_t v) { return Value(Kind::Int32, std::int64_t{v}); }
  static Value Int64(std::int64_t v) { return Value(Kind::Int64, v); }
  static Value MachineInt(std::int64_t v) { return Value(Kind::Int, v); }
  static Value MachineUint(std::uint64_t v) { return Value(Kind::Uint, v); }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  // Accessors; each requires the matching kind and throws Panic otherwise.
  bool AsBool() const;
  std::int64_t AsInt() const;    // signed kinds
  std::uint64_t AsUint() const;  // unsigned kinds
  double AsFloat() const;        // Float32 and Float64
  const std::string& AsString() const;
  const Bytes& AsBytes() const;
  Time AsTime() const;
  Duration AsDuration() const;
  const Error& AsError() const;
  const List& AsList() const;
  List& MutableList();
  const ObjectRef& AsObject() const;

  // The capability I of the object held, or null for any other kind.
  template <class I>
  std::shared_ptr<I> As() const {
    return kind_ == Kind::Object ? std::dynamic_pointer_cast<I>(std::get<ObjectRef>(data_))
                                 : nullptr;
  }

  // The type name that texts print for the kind ("int", "[]uint8", "time.Time", ...).
  std::string TypeName() const;

  // Same kind and equal contents; objects compare by identity.
  friend bool operator==(const Value& a, const Value& b);
  std::size_t Hash() const;

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            Bytes, Time, Duration, Error, List, ObjectRef>;
  Value(Kind k, std::int64_t v) : kind_(k), data_(v) {}
  Value(Kind k, std::uint64_t v) : kind_(k), data_(v) {}

  Kind kind_ = Kind::Null;
  Data data_;
};

// The value's default text form, as "%v" prints it.
std::string ToString(const Value& v);

}  // namespace ostrel

template <>
struct std::hash<ostrel::Value> {
  std::size_t operator()(const ostrel::Value& v) const { return v.Hash(); }
};
