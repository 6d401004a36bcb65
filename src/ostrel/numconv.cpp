// Numbers from texts and from values of any type. Texts are checked against the number
// syntax first, so the C library only ever sees a well-formed number.
#include "ostrel/numconv.h"

#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "ostrel/unicode.h"

namespace ostrel {
namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool IsDecDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the common prefix of s and an all-lower-case word, letter case ignored.
std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && LowerAscii(s[n]) == word[n])
    n++;
  return n;
}

// inf, infinity (either with a sign) and nan, letter case ignored, as the whole text.
std::optional<double> ParseSpecialFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    body = s.substr(1);
  } else if (LowerAscii(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
  }
  std::size_t n = CommonPrefixIgnoreCase(body, "infinity");
  if ((n == 3 && body.size() == 3) || (n == 8 && body.size() == 8)) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Underscores only between digits, or between the "0x" prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && LowerAscii(s[1]) == 'x') {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); i++) {
    char c = LowerAscii(s[i]);
    if (IsDecDigit(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the decimal or hexadecimal float syntax and returns the text without underscores.
std::optional<std::string> CleanFloatText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && LowerAscii(s[i + 1]) == 'x') {
    hex = true;
    out += "0x";
    i += 2;
  }
  bool underscores = false, digits = false, point = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (point) break;
      point = true;
      out += c;
    } else if (IsDecDigit(c) || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      digits = true;
      out += c;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && LowerAscii(s[i]) == exp_char) {
    out += exp_char;
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    if (i >= s.size() || !IsDecDigit(s[i])) return std::nullopt;
    for (; i < s.size() && (IsDecDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        out += s[i];
      }
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal float needs its exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !UnderscoresOk(s)) return std::nullopt;
  return out;
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Rounds to the nearest integer, halves away from zero, saturating at the 32-bit limits;
// NaN has no integer and gives `def`.
std::int32_t RoundToInt32(double f, std::int32_t def) {
  if (std::isnan(f)) return def;
  double r = std::round(f);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::optional<std::int64_t> ParseInt64(std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (u > kMaxPos + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - u);
  }
  if (u > kMaxPos) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

std::optional<double> ParseFloat64(std::string_view s) {
  if (auto special = ParseSpecialFloat(s)) return special;
  std::optional<std::string> clean = CleanFloatText(s);
  if (!clean) return std::nullopt;
  char* end = nullptr;
  double v = strtod_l(clean->c_str(), &end, CLocale());
  if (end != clean->c_str() + clean->size()) return std::nullopt;
  if (std::isinf(v)) return std::nullopt;  // beyond the 64-bit range
  return v;
}

std::int64_t StrToIntDef(std::string_view s, std::int64_t def) {
  return ParseInt64(s).value_or(def);
}

std::int64_t StrToInt64Def(std::string_view s, std::int64_t def) {
  if (auto v = ParseInt64(s)) return *v;
  if (s.size() >= 2 && s.starts_with("0x")) return ParseInt64(s.substr(2), 16).value_or(def);
  return def;
}

double StrToFloat64Def(std::string_view s, double def) {
  return ParseFloat64(s).value_or(def);
}

std::array<double, 3> StrTo3Float64(std::string_view s, std::string_view sep) {
  // Cut like a split into at most four parts, of which the fourth is ignored; an empty
  // separator cuts after each UTF-8 character.
  std::array<double, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < out.size() && !s.empty(); i++) {
    std::size_t at = sep.empty() ? DecodeRune(s).width : s.find(sep);
    if (at == std::string_view::npos) {
      out[i] = StrToFloat64Def(Trim(s), 0);
      break;
    }
    out[i] = StrToFloat64Def(Trim(s.substr(0, at)), 0);
    s.remove_prefix(at + sep.size());
  }
  return out;
}

std::int32_t GetInt32Value(const Value& v, std::int32_t def) {
  switch (v.kind()) {
    case Kind::String: {
      auto f = ParseFloat64(v.AsString());
      return f ? RoundToInt32(*f, def) : def;
    }
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return static_cast<std::int32_t>(v.AsInt());
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint64:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.AsUint()));
    case Kind::Float32:
    case Kind::Float64:
      return RoundToInt32(v.AsFloat(), def);
    case Kind::Time:
      return static_cast<std::int32_t>(v.AsTime().Unix());
    case Kind::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return static_cast<std::int32_t>(StrToIntDef(ToString(v), 0));
  }
}

std::string GetStrValue(const Value& v, std::string_view def) {
  switch (v.kind()) {
    case Kind::String:
      return v.AsString();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return std::to_string(v.AsInt());
    case Kind::Bytes:
      return v.AsBytes().str();
    case Kind::Time:
      return DateTimeString2(v.AsTime());
    case Kind::Float32:
    case Kind::Float64:
      return FormatFloat(v.AsFloat(), 'f', 6, 64);
    default:
      return std::string(def);
  }
}

}  // namespace ostrel
