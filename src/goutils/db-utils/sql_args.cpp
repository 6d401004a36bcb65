// Arguments of a statement written into its text as literals, in place of the "?" marks.
// Marks inside quotes, backticks and comments are text and stay as they are.
#include "goutils/db-utils/sql_db.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"

namespace goutils::dbutils {
namespace {

// The position after the quoted part that starts at i (quote doubling, and backslash
// escapes in MySQL texts).
std::size_t SkipQuoted(std::string_view sql, std::size_t i, bool backslash) {
  const char q = sql[i++];
  while (i < sql.size()) {
    const char c = sql[i];
    if (backslash && c == '\\' && q != '`') {
      i += 2;
    } else if (c == q) {
      if (i + 1 < sql.size() && sql[i + 1] == q) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      i++;
    }
  }
  return sql.size();
}

std::size_t SkipToLineEnd(std::string_view sql, std::size_t i) {
  const std::size_t nl = sql.find('\n', i);
  return nl == std::string_view::npos ? sql.size() : nl + 1;
}

}  // namespace

ostrel::Result<std::string> InterpolateArgs(std::string_view sql, const ostrel::Args& args,
                                            std::string_view dialect) {
  const bool mysql = dialect == kDialectMySQL;
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  std::size_t marks = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    std::size_t next = i + 1;
    if (c == '\'' || c == '"' || c == '`') {
      next = SkipQuoted(sql, i, mysql);
    } else if (c == '-' && sql.substr(i, 2) == "--") {
      next = SkipToLineEnd(sql, i);
    } else if (c == '#' && mysql) {
      next = SkipToLineEnd(sql, i);
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      next = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '?') {
      if (marks < args.size()) out += ToSQLValEx(args[marks], dialect);
      marks++;
      i = next;
      continue;
    }
    out.append(sql.substr(i, next - i));
    i = next;
  }
  if (marks != args.size()) {
    return {{}, ostrel::Errorf("sql: expected %d arguments, got %d", marks, args.size())};
  }
  return {std::move(out), nullptr};
}

}  // namespace goutils::dbutils
