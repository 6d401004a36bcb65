// Variables and row values put into SQL text by where they stand: quoted texts and names get
// the escaped value, the code outside quotes only values that cannot change the statement.
#include "goutils/db-utils/sql_vars.h"

#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace goutils::dbutils {
namespace {

// The dialects that read a backslash as an escape inside quotes (and "#" as a comment).
bool BackslashEscapes(std::string_view dbtype) {
  return dbtype != kDialectMSSQL && dbtype != kDialectSQLite;
}

// The state after `c` (and the character after it, `next`); `skip` is set when both are used.
SQLSpot NextSqlSpot(SQLSpot spot, char c, char next, bool backslash_escapes, bool& skip) {
  skip = false;
  switch (spot) {
    case SQLSpot::kCode:
      if (c == '\'') return SQLSpot::kSingleQuoted;
      if (c == '"') return SQLSpot::kDoubleQuoted;
      if (c == '`') return SQLSpot::kBackQuoted;
      if (c == '#' && backslash_escapes) return SQLSpot::kLineComment;
      if (c == '-' && next == '-') {
        skip = true;
        return SQLSpot::kLineComment;
      }
      if (c == '/' && next == '*') {
        skip = true;
        return SQLSpot::kBlockComment;
      }
      return spot;
    case SQLSpot::kSingleQuoted:
    case SQLSpot::kDoubleQuoted:
    case SQLSpot::kBackQuoted: {
      const char quote = spot == SQLSpot::kSingleQuoted   ? '\''
                         : spot == SQLSpot::kDoubleQuoted ? '"'
                                                          : '`';
      if (c == '\\' && backslash_escapes && quote != '`') {
        skip = true;
        return spot;
      }
      if (c != quote) return spot;
      if (next == quote) {  // a doubled quote stays inside
        skip = true;
        return spot;
      }
      return SQLSpot::kCode;
    }
    case SQLSpot::kLineComment:
      return c == '\n' ? SQLSpot::kCode : spot;
    case SQLSpot::kBlockComment:
      if (c == '*' && next == '/') {
        skip = true;
        return SQLSpot::kCode;
      }
      return spot;
  }
  return spot;
}

// The value escaped for the quotes it stands in: the quote doubled, and in the dialects
// that read a backslash as an escape, the backslash too (else "a\" would escape the quote
// that ends the text).
std::string QuotedValue(SQLSpot spot, std::string_view value, std::string_view dbtype) {
  if (spot == SQLSpot::kSingleQuoted) return EscapeSQLStr(value, dbtype);
  const char quote = spot == SQLSpot::kDoubleQuoted ? '"' : '`';
  const bool backslash_escapes = BackslashEscapes(dbtype) && quote != '`';
  std::string out;
  for (char c : value) {
    if (c == quote || (c == '\\' && backslash_escapes)) out += c;
    out += c;
  }
  return out;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "-"? (digits ("." digits*)? | "." digits) (("e"|"E") ("+"|"-")? digits)?
bool IsNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && IsDigit(s[i]))
      i++;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') i++;
  const std::size_t whole = digits();
  std::size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    frac = digits();
  }
  if (whole == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Parts of letters (of any script, with their marks), digits and "_", joined by ".".
bool IsPlainName(std::string_view s) {
  bool part_empty = true;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '.') {
      if (part_empty) return false;
      part_empty = true;
      i++;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!IsDigit(c) && c != '_' && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        return false;
      }
      i++;
    } else {
      const ostrel::DecodedRune r = ostrel::DecodeRune(s.substr(i));
      if (r.rune == ostrel::kRuneError ||
          !(ostrel::IsLetterRune(r.rune) || ostrel::IsMarkRune(r.rune)))
        return false;
      i += r.width;
    }
    part_empty = false;
  }
  return !part_empty;
}

// A plain name followed by blanks and "asc" or "desc" in any case.
bool IsOrderedName(std::string_view s) {
  std::size_t blank = s.size();
  while (blank > 0 && !IsBlank(s[blank - 1]))
    blank--;
  if (blank == 0) return false;
  const std::string_view word = s.substr(blank);
  if (!ostrel::EqualFold(word, "asc") && !ostrel::EqualFold(word, "desc")) return false;
  return IsPlainName(ostrel::Trim(s.substr(0, blank)));
}

// Items joined by commas, each (trimmed) taken by `item`.
bool IsList(std::string_view s, bool (*item)(std::string_view)) {
  for (std::size_t from = 0;;) {
    const std::size_t comma = s.find(',', from);
    if (!item(ostrel::Trim(s.substr(from, comma - from)))) return false;
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

// Single-quoted texts joined by commas, blanks around them; inside, quotes only doubled and,
// where a backslash escapes, no backslash; no zero byte anywhere (SQLite would end the
// statement there).
bool IsQuotedTextList(std::string_view s, std::string_view dbtype) {
  const bool backslash_escapes = BackslashEscapes(dbtype);
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && IsBlank(s[i]))
      i++;
  };
  for (;;) {
    skip_blanks();
    if (i >= s.size() || s[i] != '\'') return false;
    for (i++;; i++) {
      if (i >= s.size() || s[i] == '\0' || (s[i] == '\\' && backslash_escapes)) return false;
      if (s[i] != '\'') continue;
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i++;
        continue;
      }
      break;
    }
    i++;
    skip_blanks();
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    i++;
  }
}

}  // namespace

bool IsSQLBareValue(std::string_view value, std::string_view dbtype) {
  const std::string_view one = ostrel::Trim(value);
  if (IsPlainName(one) || IsNumber(one) || IsOrderedName(one)) return true;
  if (value.find(',') != std::string_view::npos && IsList(value, IsNumber)) return true;
  return IsQuotedTextList(value, dbtype);
}

SQLSpot SQLSpotAfter(std::string_view sql, std::string_view dbtype) {
  const bool backslash_escapes = BackslashEscapes(dbtype);
  SQLSpot spot = SQLSpot::kCode;
  for (std::size_t i = 0; i < sql.size(); i++) {
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    bool both = false;
    spot = NextSqlSpot(spot, sql[i], next, backslash_escapes, both);
    if (both) i++;
  }
  return spot;
}

std::optional<std::string> SQLValueAt(SQLSpot spot, std::string_view before, std::string_view value,
                                      std::string_view dbtype) {
  switch (spot) {
    case SQLSpot::kSingleQuoted:
    case SQLSpot::kDoubleQuoted:
    case SQLSpot::kBackQuoted:
      return QuotedValue(spot, value, dbtype);
    case SQLSpot::kCode:
      if (!IsSQLBareValue(value, dbtype)) return std::nullopt;
      // "-" then "-1" would start a comment.
      if (!before.empty() && before.back() == '-' && ostrel::Trim(value).starts_with('-')) {
        return " " + std::string(value);
      }
      return std::string(value);
    case SQLSpot::kLineComment:
    case SQLSpot::kBlockComment:
      break;
  }
  return std::nullopt;
}

ostrel::Result<std::string> ExpandSQLVars(std::string_view sql, std::string_view dbtype,
                                          const SQLVarLookup& lookup) {
  const bool backslash_escapes = BackslashEscapes(dbtype);
  std::string out;
  SQLSpot spot = SQLSpot::kCode;
  bool vars_done = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::size_t close = sql.substr(i, 2) == "$$" ? sql.find("$$", i + 2) : sql.npos;
    if (!vars_done && close != sql.npos) {
      const std::string_view name = sql.substr(i + 2, close - i - 2);
      vars_done = name.empty();
      const bool comment = spot == SQLSpot::kLineComment || spot == SQLSpot::kBlockComment;
      std::optional<std::string> value;
      if (!vars_done && !comment) value = lookup(name);
      if (value) {
        auto text = SQLValueAt(spot, out, *value, dbtype);
        if (!text) {
          return {"", ostrel::Errorf("SQL variable %s stands outside quotes, where only %s may "
                                     "stand: no SQL run",
                                     name, kSQLBareForms)};
        }
        out += *text;
        i = close + 2;
        continue;
      }
      // No variable, or in a comment: the first mark stays and the search goes on from the
      // second.
      out += "$$";
      i += 2;
      continue;
    }
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    bool both = false;
    spot = NextSqlSpot(spot, sql[i], next, backslash_escapes, both);
    out += sql[i];
    if (both) out += sql[++i];
    i++;
  }
  return {std::move(out), nullptr};
}

}  // namespace goutils::dbutils
