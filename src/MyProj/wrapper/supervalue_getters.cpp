// Typed getters of SuperValue by key, path and position, with the conversion rules for
// settings written by hand: "0x" integers, the six true words and the date layouts.
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/strnum.h"
#include "goutils/utils/timefmt.h"
#include "goutils/utils/trystrtotime.h"
#include "ostrel/numconv.h"

namespace myproj::wrapper {
namespace {

bool IsTextNode(const NuboValue* n) {
  return n->Type() == ValueType::String || n->Type() == ValueType::RawString;
}

// Texts in decimal or "0x" hexadecimal; other kinds by the node's conversion with 0.
std::int64_t FullParseInt(const NuboValue* n, std::int64_t def) {
  if (n == nullptr) return def;
  if (IsTextNode(n)) return ostrel::StrToInt64Def(n->StringDef({}), def);
  return n->IntDef(0);
}

// Texts in decimal only; other kinds by the node's conversion with other_def.
std::int64_t DecimalInt(const NuboValue* n, std::int64_t def, std::int64_t other_def) {
  if (n == nullptr) return def;
  if (IsTextNode(n)) return ostrel::StrToIntDef(n->StringDef({}), def);
  return n->IntDef(other_def);
}

double ParsedFloat64(const NuboValue* n, double def) {
  if (n == nullptr) return def;
  if (IsTextNode(n)) return ostrel::StrToFloat64Def(n->StringDef({}), def);
  return n->DoubleDef(0);
}

float ParsedFloat32(const NuboValue* n, float def) {
  if (n == nullptr) return def;
  if (IsTextNode(n)) return goutils::utils::StrToFloat32Def(n->StringDef({}), def);
  return n->FloatDef(0);
}

bool KindAwareBool(const NuboValue* n, bool def) {
  if (n == nullptr) return def;
  if (IsTextNode(n)) return goutils::utils::TryStrToBool(n->StringDef({}), def);
  return n->BoolDef(false);
}

bool TextBool(const NuboValue* n, bool def) {
  return goutils::utils::TryStrToBool(n ? n->StringDef({}) : std::string(), def);
}

}  // namespace

ostrel::Time DateTimeNodeTime(const NuboValue* n) {
  // The instant cut to whole milliseconds, as the day-number form would keep it, without
  // passing through a day number: that loses a millisecond to rounding and shifts by the
  // change of the local zone's offset since 1899.
  ostrel::Time t = n->TimeSlot(ostrel::Location::Local());
  return ostrel::Time::Unix(t.Unix(), t.Nanosecond() - t.Nanosecond() % 1000000,
                            ostrel::Location::Local());
}

ostrel::Time valAsDateTime(const NuboValue* n, ostrel::Time def) {
  if (n == nullptr) return def;
  if (IsTextNode(n)) return goutils::utils::TryStrToTime(n->StringDef({}), def.Loc(), def);
  if (n->Type() == ValueType::Int) {
    return goutils::utils::LocationCopy(ostrel::Time::Unix(n->IntSlot(), 0), def);
  }
  if (n->Type() == ValueType::DateTime) return DateTimeNodeTime(n);
  // Day numbers; kinds without one give day -1, 1899-12-29 local time.
  return lumic::TDateTime(n->DateTimeDef(-1)).ToTime();
}

ostrel::Value nubovalueToVar(const NuboValue* n) {
  if (n == nullptr) return {};
  switch (n->Type()) {
    case ValueType::Null:
      return {};
    case ValueType::Object:
    case ValueType::Array: {
      std::string out;
      return ostrel::Value(lumic::Value2Json(n, lumic::kJsonEscapeUtf8, false, out));
    }
    case ValueType::Int:
      if (n->IsUnsigned()) return ostrel::Value(static_cast<std::uint64_t>(n->IntSlot()));
      return ostrel::Value::Int64(n->IntSlot());
    case ValueType::Float:
    case ValueType::Double:
      return ostrel::Value(n->DoubleDef(0));
    case ValueType::DateTime:
      return ostrel::Value(DateTimeNodeTime(n));
    case ValueType::Binary:
      return ostrel::Value(ostrel::Bytes::Copy(n->Binary()));
    case ValueType::True:
      return ostrel::Value(true);
    case ValueType::False:
      return ostrel::Value(false);
    default:
      return ostrel::Value(n->StringDef({}));
  }
}

// --- text ---

std::string SuperValue::StringByName(std::string_view key, std::string_view def) const {
  return nubovalueToStr(val_ ? val_->ValueByName(key) : nullptr, def);
}

std::string SuperValue::StringByNameEmpty(std::string_view key, std::string_view def) const {
  std::string s = StringByName(key, def);
  return s.empty() ? std::string(def) : s;
}

std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  const NuboValue* n = NodeByPath(path);
  return n ? n->StringDef(def) : std::string(def);
}

std::string SuperValue::AsStringByIndex(std::int64_t i, std::string_view def) const {
  return nubovalueToStr(val_ ? val_->ValueByIndex(i) : nullptr, def);
}

// --- integers ---

std::int64_t SuperValue::AsInt64(std::string_view key, std::int64_t def) const {
  return FullParseInt(val_ ? val_->ValueByName(key) : nullptr, def);
}

ostrel::Duration SuperValue::DurationByName(std::string_view key, ostrel::Duration def) const {
  return ostrel::Duration(AsInt64(key, def.count()));
}

std::int8_t SuperValue::Int8ByName(std::string_view key, std::int8_t def) const {
  return static_cast<std::int8_t>(AsInt64(key, def));
}

std::uint8_t SuperValue::Uint8ByName(std::string_view key, std::uint8_t def) const {
  return static_cast<std::uint8_t>(AsInt64(key, def));
}

std::int64_t SuperValue::Int64ByPath(std::string_view path, std::int64_t def) const {
  return FullParseInt(NodeByPath(path), def);
}

ostrel::Duration SuperValue::DurationByPath(std::string_view path, ostrel::Duration def) const {
  return ostrel::Duration(Int64ByPath(path, def.count()));
}

std::int8_t SuperValue::Int8ByPath(std::string_view path, std::int8_t def) const {
  return static_cast<std::int8_t>(Int64ByPath(path, def));
}

std::int64_t SuperValue::AsInt64ByIndex(std::int64_t i, std::int64_t def) const {
  return FullParseInt(val_ ? val_->ValueByIndex(i) : nullptr, def);
}

std::int64_t SuperValue::AsInt(std::string_view key, std::int64_t def) const {
  return DecimalInt(val_ ? val_->ValueByName(key) : nullptr, def, def);
}

std::int64_t SuperValue::AsIntByIndex(std::int64_t i, std::int64_t def) const {
  return DecimalInt(val_ ? val_->ValueByIndex(i) : nullptr, def, 0);
}

std::int64_t SuperValue::IntByPath(std::string_view path, std::int64_t def) const {
  const NuboValue* n = NodeByPath(path);
  return n ? n->IntDef(def) : def;
}

// --- floats ---

double SuperValue::AsFloat64(std::string_view key, double def) const {
  return ParsedFloat64(val_ ? val_->ValueByName(key) : nullptr, def);
}

double SuperValue::Float64ByPath(std::string_view path, double def) const {
  return ParsedFloat64(NodeByPath(path), def);
}

double SuperValue::AsFloat64ByIndex(std::int64_t i, double def) const {
  const NuboValue* n = val_ ? val_->ValueByIndex(i) : nullptr;
  return n ? n->DoubleDef(0) : def;
}

float SuperValue::AsFloat32(std::string_view key, float def) const {
  return ParsedFloat32(val_ ? val_->ValueByName(key) : nullptr, def);
}

float SuperValue::Float32ByPath(std::string_view path, float def) const {
  return ParsedFloat32(NodeByPath(path), def);
}

float SuperValue::AsFloatByPath(std::string_view path, float def) const {
  const NuboValue* n = NodeByPath(path);
  return goutils::utils::StrToFloat32Def(n ? n->StringDef({}) : std::string(), def);
}

float SuperValue::AsFloat32ByIndex(std::int64_t i, float def) const {
  const NuboValue* n = val_ ? val_->ValueByIndex(i) : nullptr;
  return n ? n->FloatDef(0) : def;
}

// --- truth ---

bool SuperValue::AsBool(std::string_view key, bool def) const {
  return KindAwareBool(val_ ? val_->ValueByName(key) : nullptr, def);
}

bool SuperValue::AsBoolByIndex(std::int64_t i, bool def) const {
  return KindAwareBool(val_ ? val_->ValueByIndex(i) : nullptr, def);
}

bool SuperValue::BoolByName(std::string_view key, bool def) const {
  return TextBool(val_ ? val_->ValueByName(key) : nullptr, def);
}

bool SuperValue::BoolByPath(std::string_view path, bool def) const {
  return TextBool(NodeByPath(path), def);
}

// --- date-times ---

ostrel::Time SuperValue::AsDateTime(std::string_view key, ostrel::Time def) const {
  return valAsDateTime(val_ ? val_->ValueByName(key) : nullptr, def);
}

ostrel::Time SuperValue::DateTimeByNameLocal(std::string_view key) const {
  return AsDateTime(key, ostrel::Time().In(ostrel::Location::Local()));
}

ostrel::Time SuperValue::DateTimeByPath(std::string_view path, ostrel::Time def) const {
  return valAsDateTime(NodeByPath(path), def);
}

ostrel::Time SuperValue::AsDateTimeByIndex(std::int64_t i, ostrel::Time def) const {
  return valAsDateTime(val_ ? val_->ValueByIndex(i) : nullptr, def);
}

// --- the node itself ---

std::int64_t SuperValue::Int() const {
  return val_ ? val_->IntDef(0) : 0;
}

double SuperValue::Float64() const {
  return val_ ? val_->DoubleDef(0) : 0;
}

float SuperValue::Float32() const {
  return val_ ? val_->FloatDef(0) : 0;
}

bool SuperValue::Bool() const {
  return val_ && val_->BoolDef(false);
}

ostrel::Time SuperValue::DateTime() const {
  return valAsDateTime(val_.get(), ostrel::Time());
}

// --- native values ---

ostrel::Value SuperValue::Variant() const {
  return nubovalueToVar(val_.get());
}

ostrel::Value SuperValue::VarByName(std::string_view key) const {
  return nubovalueToVar(val_ ? val_->ValueByName(key) : nullptr);
}

ostrel::Value SuperValue::VarByPath(std::string_view path) const {
  return nubovalueToVar(NodeByPath(path));
}

ostrel::Value SuperValue::VarByIdx(std::int64_t i) const {
  return nubovalueToVar(val_ ? val_->ValueByIndex(i) : nullptr);
}

// --- callbacks ---

bool SuperValue::CheckFunc(std::string_view path,
                           const std::function<void(const ostrel::Value&)>& fn) const {
  const NuboValue* n = NodeByPath(path);
  if (n == nullptr) return false;
  fn(nubovalueToVar(n));
  return true;
}

bool SuperValue::CheckIntFunc(std::string_view path,
                              const std::function<void(std::int64_t)>& fn) const {
  const NuboValue* n = NodeByPath(path);
  if (n == nullptr) return false;
  fn(n->IntDef(0));
  return true;
}

bool SuperValue::CheckExistsStrFunc(std::string_view path,
                                    const std::function<void(const std::string&)>& fn) const {
  const NuboValue* n = NodeByPath(path);
  if (n == nullptr) return false;
  fn(n->StringDef({}));
  return true;
}

bool SuperValue::CheckStrFunc(std::string_view path,
                              const std::function<void(const std::string&)>& fn) const {
  std::string s = StringByPath(path, {});
  if (s.empty()) return false;
  fn(s);
  return true;
}

}  // namespace myproj::wrapper
