// SQL literals of values and the escaping of texts for the known dialects.
// Texts are read as UTF-8: invalid bytes become U+FFFD in every dialect.
#include "goutils/db-utils/sql_literal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "goutils/utils/escape.h"
#include "ostrel/unicode.h"

namespace goutils::dbutils {
namespace {

// "%f" keeps six decimals, which loses small and precise values (1e-7 would become
// 0.000000), and writes large ones with dozens of digits, which MySQL reads as a DECIMAL of
// at most 65 digits (1.5e300 would become 1e+65). Such values are written in the shortest
// form that reads back exactly, with an exponent where it is shorter.
std::string FloatLiteral(double v, bool single) {
  if (!std::isfinite(v)) return "NULL";
  constexpr double kFixedLimit = 1e15;
  if (std::fabs(v) < kFixedLimit) {
    std::string fixed = fmt::format("{:f}", v);
    const double back = std::strtod(fixed.c_str(), nullptr);
    if (single ? static_cast<float>(back) == static_cast<float>(v) : back == v) return fixed;
  }
  char buf[64];
  const auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                          : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string BytesLiteral(const ostrel::Bytes& b, std::string_view dbtype) {
  const std::string hex = goutils::utils::Binary2Hex(b);
  // "0x" alone is a syntax error, and SQLite reads 0x.. as an integer.
  if (b.empty() || dbtype == kDialectSQLite) return "X'" + hex + "'";
  return "0x" + hex;
}

std::string TimeLiteral(const ostrel::Time& t) {
  const ostrel::CivilTime c = t.Civil();
  std::string out = fmt::format("'{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (frac.back() == '0')
      frac.pop_back();
    out += '.';
    out += frac;
  }
  out += '\'';
  return out;
}

bool IdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IdentPart(char c) {
  return IdentStart(c) || (c >= '0' && c <= '9');
}

}  // namespace

std::string EscapeMySQLStr(std::string_view text) {
  return goutils::utils::EscapeSQLStr(text);
}

namespace {

// Quotes doubled; a zero byte as `nul` when it is given.
std::string DoubleQuotes(std::string_view text, std::string_view nul) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const ostrel::DecodedRune d = ostrel::DecodeRune(text);
    if (d.rune == '\'') {
      out += "''";
    } else if (d.rune == 0 && !nul.empty()) {
      out += nul;
    } else if (d.rune == ostrel::kRuneError && d.width == 1) {
      ostrel::AppendUtf8(out, ostrel::kRuneError);
    } else {
      out.append(text.substr(0, d.width));
    }
    text.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

std::string EscapeMSSQLStr(std::string_view text) {
  return DoubleQuotes(text, {});
}

std::string EscapeSQLiteStr(std::string_view text) {
  // SQLite reads a statement up to its first zero byte: the byte leaves the quotes.
  return DoubleQuotes(text, "'||char(0)||'");
}

std::string EscapeSQLStr(std::string_view text, std::string_view dbtype) {
  if (dbtype == kDialectMSSQL) return EscapeMSSQLStr(text);
  if (dbtype == kDialectSQLite) return EscapeSQLiteStr(text);
  return EscapeMySQLStr(text);
}

std::string ToSQLValEx(const ostrel::Value& v, std::string_view dbtype) {
  using ostrel::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return "NULL";
    case Kind::String:
      return "'" + EscapeSQLStr(v.AsString(), dbtype) + "'";
    case Kind::Int16:
    case Kind::Int32:
      return fmt::format("'{}'", v.AsInt());
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int64:
      return fmt::format("{}", v.AsInt());
    case Kind::Float32:
      return FloatLiteral(v.AsFloat(), true);
    case Kind::Float64:
      return FloatLiteral(v.AsFloat(), false);
    case Kind::Bool:
      return v.AsBool() ? "1" : "0";
    case Kind::Bytes:
      return BytesLiteral(v.AsBytes(), dbtype);
    case Kind::Time:
      return TimeLiteral(v.AsTime());
    default:
      return "'" + EscapeSQLStr(ostrel::ToString(v), dbtype) + "'";
  }
}

std::string ToSQLVal(const ostrel::Value& v) {
  return ToSQLValEx(v, kDialectMySQL);
}

bool IsSQLIdentifier(std::string_view name) {
  if (name.empty() || !IdentStart(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!IdentPart(c)) return false;
  }
  return true;
}

bool IsSQLTableName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsSQLIdentifier(name);
  return IsSQLIdentifier(name.substr(0, dot)) && IsSQLIdentifier(name.substr(dot + 1));
}

}  // namespace goutils::dbutils
