// Conversions of scanned cells and the scan of one row.
// Conversions never fail: unknown kinds are named on standard error, bad texts logged.
#include "goutils/db-utils/sql_value.h"

#include "goutils/db-utils/sql_db.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/trystrtotime.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "ostrel/print_stderr.h"

namespace goutils::dbutils {
namespace {

using ostrel::Kind;

void UnknownKind(const ostrel::Value& v) {
  ostrel::PrintStderr("UNKONW:" + v.TypeName());
}

// 0 or 1 in a one-byte byte string; -1 otherwise.
int BitOf(const ostrel::Value& v) {
  if (v.kind() != Kind::Bytes || v.AsBytes().size() != 1) return -1;
  const std::uint8_t b = v.AsBytes()[0];
  return b <= 1 ? b : -1;
}

bool TextBool(std::string_view s, bool def) {
  if (s.empty()) return def;
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

bool AllDigits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view TextOf(const ostrel::Value& v) {
  return v.kind() == Kind::Bytes ? v.AsBytes().view() : std::string_view(v.AsString());
}

}  // namespace

ostrel::Value SqlValue::AsVar(const ostrel::Value& def) const {
  if (Value.IsNull()) return def;
  if (const int bit = BitOf(Value); bit >= 0) return ostrel::Value(bit == 1);
  if (Value.kind() == Kind::Bytes) return ostrel::Value(Value.AsBytes().str());
  return Value;
}

std::string SqlValue::AsString(std::string_view def) const {
  if (Value.IsNull()) return std::string(def);
  if (const int bit = BitOf(Value); bit >= 0) return bit == 1 ? "true" : "false";
  if (Value.kind() == Kind::Bytes) return Value.AsBytes().str();
  if (Value.kind() == Kind::String) return Value.AsString();
  return ostrel::ToString(Value);
}

ostrel::Bytes SqlValue::AsBytes() const {
  if (Value.kind() == Kind::Bytes) return Value.AsBytes();
  return ostrel::Bytes::Own(ostrel::GetStrValue(Value, ""));
}

ostrel::Time SqlValue::AsDateTime(ostrel::Time def) const {
  switch (Value.kind()) {
    case Kind::Time:
      return Value.AsTime();
    case Kind::String:
      return goutils::utils::TryStrToTime(Value.AsString(), ostrel::Location::Local(), def);
    default:
      return def;
  }
}

bool SqlValue::AsBool(bool def) const {
  if (Value.IsNull()) return def;
  if (Value.kind() == Kind::String) return TextBool(Value.AsString(), def);
  if (Value.kind() == Kind::Bytes) {
    if (const int bit = BitOf(Value); bit >= 0) return bit == 1;
    return TextBool(Value.AsBytes().view(), def);
  }
  if (Value.IsSigned()) return Value.AsInt() != 0 && Value.AsInt() != -1;
  if (Value.IsUnsigned()) return Value.AsUint() != 0;
  if (Value.kind() == Kind::Time) return Value.AsTime().IsZero();
  UnknownKind(Value);
  return def;
}

std::int64_t SqlValue::AsInt64(std::int64_t def) const {
  if (Value.IsNull()) return def;
  if (Value.IsSigned()) return Value.AsInt();
  if (Value.kind() == Kind::Time) return Value.AsTime().UnixNano();
  if (Value.kind() == Kind::String || Value.kind() == Kind::Bytes) {
    const std::string_view text = TextOf(Value);
    if (auto v = ostrel::ParseInt64(text, 10)) return *v;
    goutils::utils::GlobalLogger().Err(
        ostrel::Sprintf("strconv.ParseInt: parsing %q: %s", text,
                        AllDigits(text) ? "value out of range" : "invalid syntax"));
    return def;
  }
  UnknownKind(Value);
  return def;
}

double SqlValue::AsFloat64(double def) const {
  if (Value.IsNull()) return def;
  if (Value.IsSigned()) return static_cast<double>(Value.AsInt());
  if (Value.IsFloat()) return Value.AsFloat();
  if (Value.kind() == Kind::String) {
    if (auto v = ostrel::ParseFloat64(Value.AsString())) return *v;
    goutils::utils::GlobalLogger().Err(
        ostrel::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", Value.AsString()));
    return def;
  }
  if (Value.kind() == Kind::Bytes) {
    if (auto v = ostrel::ParseFloat64(Value.AsBytes().view())) return *v;
    return def;
  }
  UnknownKind(Value);
  return def;
}

ostrel::Result<SqlRow> GetRowValues(SqlRows& rows) {
  SqlRow row;
  if (ostrel::Error err = rows.ScanRow(row)) return {{}, std::move(err)};
  return {std::move(row), nullptr};
}

}  // namespace goutils::dbutils
