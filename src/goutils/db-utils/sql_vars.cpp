// Variables put into SQL text by where they stand: quoted texts and names get the escaped
// value, the code outside quotes only values that cannot change what the statement does.
#include "goutils/db-utils/sql_vars.h"

#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"

namespace goutils::dbutils {
namespace {

// Where a placeholder stands in the SQL text around it.
enum class SqlSpot {
  kCode,
  kSingleQuoted,
  kDoubleQuoted,
  kBackQuoted,
  kLineComment,
  kBlockComment
};

// The state after `c` (and the character after it, `next`); `skip` is set when both are used.
SqlSpot NextSqlSpot(SqlSpot spot, char c, char next, bool backslash_escapes, bool& skip) {
  skip = false;
  switch (spot) {
    case SqlSpot::kCode:
      if (c == '\'') return SqlSpot::kSingleQuoted;
      if (c == '"') return SqlSpot::kDoubleQuoted;
      if (c == '`') return SqlSpot::kBackQuoted;
      if (c == '#' && backslash_escapes) return SqlSpot::kLineComment;
      if (c == '-' && next == '-') {
        skip = true;
        return SqlSpot::kLineComment;
      }
      if (c == '/' && next == '*') {
        skip = true;
        return SqlSpot::kBlockComment;
      }
      return spot;
    case SqlSpot::kSingleQuoted:
    case SqlSpot::kDoubleQuoted:
    case SqlSpot::kBackQuoted: {
      const char quote = spot == SqlSpot::kSingleQuoted   ? '\''
                         : spot == SqlSpot::kDoubleQuoted ? '"'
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
      return SqlSpot::kCode;
    }
    case SqlSpot::kLineComment:
      return c == '\n' ? SqlSpot::kCode : spot;
    case SqlSpot::kBlockComment:
      if (c == '*' && next == '/') {
        skip = true;
        return SqlSpot::kCode;
      }
      return spot;
  }
  return spot;
}

// The value escaped for the quotes it stands in: the quote doubled, and in the dialects
// that read a backslash as an escape, the backslash too (else "a\" would escape the quote
// that ends the text).
std::string QuotedValue(SqlSpot spot, std::string_view value, std::string_view dbtype,
                        bool backslash_escapes) {
  if (spot == SqlSpot::kSingleQuoted) return EscapeSQLStr(value, dbtype);
  const char quote = spot == SqlSpot::kDoubleQuoted ? '"' : '`';
  std::string out;
  for (char c : value) {
    if (c == quote || (c == '\\' && backslash_escapes && quote != '`')) out += c;
    out += c;
  }
  return out;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsNamePart(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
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

bool IsPlainName(std::string_view s) {
  bool part_empty = true;
  for (char c : s) {
    if (c == '.') {
      if (part_empty) return false;
      part_empty = true;
    } else if (IsNamePart(c)) {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

}  // namespace

bool IsSQLBareValue(std::string_view value) {
  const std::string_view one = ostrel::Trim(value);
  if (IsPlainName(one) || IsNumber(one)) return true;
  if (value.find(',') == std::string_view::npos) return false;
  for (std::size_t from = 0;;) {
    const std::size_t comma = value.find(',', from);
    if (!IsNumber(ostrel::Trim(value.substr(from, comma - from)))) return false;
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

ostrel::Result<std::string> ExpandSQLVars(std::string_view sql, std::string_view dbtype,
                                          const SQLVarLookup& lookup) {
  // The dialects that read a backslash as an escape inside quotes (and "#" as a comment).
  const bool backslash_escapes = dbtype != kDialectMSSQL && dbtype != kDialectSQLite;
  std::string out;
  SqlSpot spot = SqlSpot::kCode;
  bool vars_done = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::size_t close = sql.substr(i, 2) == "$$" ? sql.find("$$", i + 2) : sql.npos;
    if (!vars_done && close != sql.npos) {
      const std::string_view name = sql.substr(i + 2, close - i - 2);
      vars_done = name.empty();
      const bool comment = spot == SqlSpot::kLineComment || spot == SqlSpot::kBlockComment;
      std::optional<std::string> value;
      if (!vars_done && !comment) value = lookup(name);
      if (value && spot == SqlSpot::kCode) {
        if (!IsSQLBareValue(*value)) {
          return {"", ostrel::Errorf("SQL variable %s stands outside quotes, where only a number, "
                                     "a list of numbers or a plain name may stand: no SQL run",
                                     name)};
        }
        // "-" then "-1" would start a comment.
        if (!out.empty() && out.back() == '-' && ostrel::Trim(*value).starts_with('-')) out += ' ';
        out += *value;
        i = close + 2;
        continue;
      }
      if (value) {
        out += QuotedValue(spot, *value, dbtype, backslash_escapes);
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
