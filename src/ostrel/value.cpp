// Value accessors, type names, equality and hashing, and the shared byte buffers behind Bytes.
#include "ostrel/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "ostrel/panic.h"

namespace ostrel {

const Error& ErrUnsupported() {
  static const Error* err = new Error(NewError("unsupported"));
  return *err;
}

const Error& ErrInvalidObject() {
  static const Error* err = new Error(NewError("invalid object"));
  return *err;
}

Bytes Bytes::Copy(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // One allocation holds the count and the bytes: a copy per published block is on the hot path.
  std::shared_ptr<std::uint8_t[]> owner =
      std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
  std::memcpy(owner.get(), data.data(), data.size());
  const std::span<const std::uint8_t> bytes(owner.get(), data.size());
  return Shared(std::move(owner), bytes);
}

Bytes Bytes::Own(std::vector<std::uint8_t> data) {
  if (data.empty()) return {};
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  return Shared(owner, {owner->data(), owner->size()});
}

Bytes Bytes::Own(std::string data) {
  if (data.empty()) return {};
  auto owner = std::make_shared<const std::string>(std::move(data));
  return Shared(owner, {reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size()});
}

Bytes Bytes::Slice(std::size_t off, std::size_t len) const {
  if (off > size_) off = size_;
  if (len > size_ - off) len = size_ - off;
  Bytes b = *this;
  b.data_ = data_ + off;
  b.size_ = len;
  return b;
}

Value::Value(Error v) {
  if (v) {
    kind_ = Kind::Error;
    data_ = std::move(v);
  }
}

namespace {
[[noreturn]] void WrongKind(const Value& v, const char* want) {
  throw Panic(std::string("value of type ") + (v.IsNull() ? "<nil>" : v.TypeName()) + " is not " +
              want);
}
}  // namespace

bool Value::AsBool() const {
  if (kind_ != Kind::Bool) WrongKind(*this, "bool");
  return std::get<bool>(data_);
}

std::int64_t Value::AsInt() const {
  if (!IsSigned()) WrongKind(*this, "a signed integer");
  return std::get<std::int64_t>(data_);
}

std::uint64_t Value::AsUint() const {
  if (!IsUnsigned()) WrongKind(*this, "an unsigned integer");
  return std::get<std::uint64_t>(data_);
}

double Value::AsFloat() const {
  if (!IsFloat()) WrongKind(*this, "a float");
  return std::get<double>(data_);
}

const std::string& Value::AsString() const {
  if (kind_ != Kind::String) WrongKind(*this, "string");
  return std::get<std::string>(data_);
}

const Bytes& Value::AsBytes() const {
  if (kind_ != Kind::Bytes) WrongKind(*this, "[]uint8");
  return std::get<Bytes>(data_);
}

Time Value::AsTime() const {
  if (kind_ != Kind::Time) WrongKind(*this, "time.Time");
  return std::get<Time>(data_);
}

Duration Value::AsDuration() const {
  if (kind_ != Kind::Duration) WrongKind(*this, "time.Duration");
  return std::get<Duration>(data_);
}

const Error& Value::AsError() const {
  if (kind_ != Kind::Error) WrongKind(*this, "error");
  return std::get<Error>(data_);
}

const List& Value::AsList() const {
  if (kind_ != Kind::List) WrongKind(*this, "[]interface {}");
  return std::get<List>(data_);
}

List& Value::MutableList() {
  if (kind_ != Kind::List) WrongKind(*this, "[]interface {}");
  return std::get<List>(data_);
}

const ObjectRef& Value::AsObject() const {
  if (kind_ != Kind::Object) WrongKind(*this, "an object");
  return std::get<ObjectRef>(data_);
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::Time:
      return "time.Time";
    case Kind::Duration:
      return "time.Duration";
    case Kind::Error:
      return "*errors.errorString";
    case Kind::List:
      return "[]interface {}";
    case Kind::Object: {
      const Object& obj = *std::get<ObjectRef>(data_);
      int status = 0;
      char* name = abi::__cxa_demangle(typeid(obj).name(), nullptr, nullptr, &status);
      std::string out = "*" + std::string(status == 0 && name ? name : typeid(obj).name());
      std::free(name);
      return out;
    }
  }
  return "<nil>";
}

bool operator==(const Value& a, const Value& b) {
  return a.kind_ == b.kind_ && a.data_ == b.data_;
}

std::size_t Value::Hash() const {
  std::size_t h = static_cast<std::size_t>(kind_) * 0x9E3779B97F4A7C15ULL;
  auto mix = [&](std::size_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
  switch (data_.index()) {
    case 0:
      break;
    case 1:
      mix(std::get<bool>(data_));
      break;
    case 2:
      mix(std::hash<std::int64_t>{}(std::get<std::int64_t>(data_)));
      break;
    case 3:
      mix(std::hash<std::uint64_t>{}(std::get<std::uint64_t>(data_)));
      break;
    case 4:
      mix(std::hash<double>{}(std::get<double>(data_)));
      break;
    case 5:
      mix(std::hash<std::string>{}(std::get<std::string>(data_)));
      break;
    case 6:
      mix(std::hash<std::string_view>{}(std::get<Bytes>(data_).view()));
      break;
    case 7:
      mix(std::hash<std::int64_t>{}(std::get<Time>(data_).UnixNano()));
      break;
    case 8:
      mix(std::hash<std::int64_t>{}(std::get<Duration>(data_).count()));
      break;
    case 9:
      mix(std::hash<const void*>{}(std::get<Error>(data_).get()));
      break;
    case 10:
      for (const Value& v : std::get<List>(data_))
        mix(v.Hash());
      break;
    case 11:
      mix(std::hash<const void*>{}(std::get<ObjectRef>(data_).get()));
      break;
  }
  return h;
}

}  // namespace ostrel
