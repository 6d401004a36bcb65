// Typed getters of a node: what each kind converts to, and the caller's default where a
// kind has no such value.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "Tessaly/escape.h"
#include "Tessaly/numparse.h"
#include "lumic/json.h"

namespace lumic {
namespace {

constexpr std::string_view kLocalLayout = "2006-01-02 15:04:05";
// The texts DateTimeDef reads, as local time.
constexpr std::string_view kDayLayouts[] = {"2006-01-02T15:04:05Z", "2006-01-02 15:04:05",
                                            "2006/01/02 15:04:05"};
// The quoted forms GoTimeDef tries last.
constexpr std::string_view kQuotedLayouts[] = {
    "\"2006-01-02T15:04:05.999999999Z07:00\"", "\"Monday, 02-Jan-06 15:04:05 MST\"",
    "\"Mon, 02 Jan 2006 15:04:05 MST\"", "\"Mon, 02 Jan 2006 15:04:05 -0700\""};

bool EqualFoldTrue(std::string_view s) {
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; i++) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != "true"[i]) return false;
  }
  return true;
}

// A float truncated toward zero; NaN and values outside the signed 64-bit range give the
// most negative value.
std::int64_t TruncToInt64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return static_cast<std::int64_t>(v);
  }
  return std::numeric_limits<std::int64_t>::min();
}

std::string BinaryText(const NuboValue& n) {
  std::string_view b = n.Binary();
  std::string out;
  if (n.ExtType() == 7 || n.ExtType() == 19) {
    bool oid = n.ExtType() == 7;
    out = oid ? "{\"$oid\":\"" : "{\"Decimal128\":\"";
    tessaly::Binary2Hex(b.substr(0, oid ? 12 : 16), out);
    out += "\"}";
    return out;
  }
  out = "Bin(";
  tessaly::Binary2Hex(b.substr(0, 12), out);
  out += ')';
  return out;
}

}  // namespace

std::string NuboValue::StringDef(std::string_view def) const {
  switch (type_) {
    case ValueType::Object:
    case ValueType::Array: {
      std::string out;
      return Value2FormatJson(this, kJsonEscapeRaw, false, out);
    }
    case ValueType::String:
      return std::string(Text());
    case ValueType::RawString: {
      // The first read unescapes the text once for all later reads.
      auto* self = const_cast<NuboValue*>(this);
      std::string text = tessaly::ParserEscapeStr(Text());
      self->type_ = ValueType::String;
      self->PutTextCopy(text);
      return text;
    }
    case ValueType::Int: {
      char buf[24];
      char* end = IsUnsigned()
                      ? std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(u_.i)).ptr
                      : std::to_chars(buf, buf + sizeof buf, u_.i).ptr;
      return std::string(buf, end);
    }
    case ValueType::Float:
      return tessaly::ShortestFixed(static_cast<double>(u_.f));
    case ValueType::Double:
      return tessaly::ShortestFixed(u_.d);
    case ValueType::DateTime:
      return TimeSlot(ostrel::Location::Local()).Format(kLocalLayout);
    case ValueType::Binary:
      return BinaryText(*this);
    case ValueType::Null:
      return "null";
    case ValueType::True:
      return "true";
    case ValueType::False:
      return "false";
    default:
      return std::string(def);
  }
}

std::int64_t NuboValue::IntDef(std::int64_t def) const {
  switch (type_) {
    case ValueType::String:
    case ValueType::RawString: {
      std::int64_t v;
      return tessaly::TryParseInt64(Text(), v) ? v : def;
    }
    case ValueType::Int:
      return u_.i;
    case ValueType::DateTime:
      return UnixNanoSlot();
    case ValueType::Float:
      return TruncToInt64(static_cast<double>(u_.f));
    case ValueType::Double:
      return TruncToInt64(u_.d);
    case ValueType::True:
      return 1;
    case ValueType::False:
      return 0;
    default:
      return def;
  }
}

bool NuboValue::BoolDef(bool def) const {
  switch (type_) {
    case ValueType::String:
    case ValueType::RawString:
      return EqualFoldTrue(Text());
    case ValueType::Int:
      return u_.i > 0 || IsUnsigned();
    case ValueType::DateTime:
      return UnixNanoSlot() > 0;
    case ValueType::Float: {
      // The bit pattern as a signed integer: NaN without the sign bit is true, -0 false.
      std::int32_t bits;
      std::memcpy(&bits, &u_.f, sizeof bits);
      return bits > 0;
    }
    case ValueType::Double:
      return u_.i > 0;
    case ValueType::True:
      return true;
    case ValueType::False:
      return false;
    default:
      return def;
  }
}

double NuboValue::DoubleDef(double def) const {
  switch (type_) {
    case ValueType::String:
    case ValueType::RawString:
      return tessaly::StrToFloatDef(Text(), 0);
    case ValueType::Int:
      return IsUnsigned() ? static_cast<double>(static_cast<std::uint64_t>(u_.i))
                          : static_cast<double>(u_.i);
    case ValueType::DateTime:
      return static_cast<double>(UnixNanoSlot());
    case ValueType::Float:
      return static_cast<double>(u_.f);
    case ValueType::Double:
      return u_.d;
    case ValueType::True:
      return 1;
    case ValueType::False:
      return 0;
    default:
      return def;
  }
}

float NuboValue::FloatDef(float def) const {
  switch (type_) {
    case ValueType::Float:
      return u_.f;
    case ValueType::String:
    case ValueType::RawString:
    case ValueType::Int:
    case ValueType::DateTime:
    case ValueType::Double:
    case ValueType::True:
    case ValueType::False:
      return static_cast<float>(DoubleDef(0));  // IEEE rounding, infinities beyond range
    default:
      return def;
  }
}

TDateTime NuboValue::DateTimeDef(TDateTime def) const {
  switch (type_) {
    case ValueType::String:
    case ValueType::RawString:
      for (std::string_view layout : kDayLayouts) {
        auto [t, err] = ostrel::ParseTime(layout, Text(), ostrel::Location::Local());
        if (!err) return tessaly::Time2DayTime(t);
      }
      return def;
    case ValueType::Int:
    case ValueType::Float:
    case ValueType::Double:
      return DoubleDef(0);
    case ValueType::DateTime:
      return tessaly::Time2DayTime(TimeSlot(ostrel::Location::Local()));
    default:
      return def;
  }
}

ostrel::Time NuboValue::GoTimeDef(ostrel::Time def) const {
  switch (type_) {
    case ValueType::String:
    case ValueType::RawString: {
      auto [t, err] = ostrel::ParseTime("2006-01-02T15:04:05Z07:00", Text());
      if (!err) return t;
      for (std::string_view layout : kDayLayouts) {
        auto [lt, lerr] = ostrel::ParseTime(layout, Text(), ostrel::Location::Local());
        if (!lerr) return lt;
      }
      for (std::string_view layout : kQuotedLayouts) {
        auto [qt, qerr] = ostrel::ParseTime(layout, Text());
        if (!qerr) return qt;
      }
      return def;
    }
    case ValueType::Int:
      return ostrel::Time::UnixNano(u_.i, ostrel::Location::Local());
    case ValueType::DateTime:
      return TimeSlot(ostrel::Location::Local());
    case ValueType::Float:
      return TDateTime(static_cast<double>(u_.f)).ToTime();
    case ValueType::Double:
      return TDateTime(u_.d).ToTime();
    default:
      return def;
  }
}

ostrel::Duration NuboValue::Duration(ostrel::Duration def) const {
  switch (type_) {
    case ValueType::String:
    case ValueType::RawString: {
      auto [d, err] = ostrel::ParseGoDuration(StringDef({}));
      return err ? def : d;
    }
    case ValueType::Int:
      return ostrel::Duration(u_.i);
    default:
      return def;
  }
}

std::string NuboValue::StringByIndex(std::int64_t i, std::string_view def) const {
  const NuboValue* n = ValueByIndex(i);
  return n ? n->StringDef({}) : std::string(def);
}

std::int64_t NuboValue::IntByIndex(std::int64_t i, std::int64_t def) const {
  const NuboValue* n = ValueByIndex(i);
  return n ? n->IntDef(0) : def;
}

bool NuboValue::BoolByIndex(std::int64_t i, bool def) const {
  const NuboValue* n = ValueByIndex(i);
  return n ? n->BoolDef(false) : def;
}

double NuboValue::DoubleByIndex(std::int64_t i, double def) const {
  const NuboValue* n = ValueByIndex(i);
  return n ? n->DoubleDef(0) : def;
}

float NuboValue::FloatByIndex(std::int64_t i, float def) const {
  const NuboValue* n = ValueByIndex(i);
  return n ? n->FloatDef(0) : def;
}

}  // namespace lumic
