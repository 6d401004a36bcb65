// Fetching the lists of the row-driven utility plug-ins from SQL, URLs and files, and the
// package's NewSVArgs.
#include "plg/plgutils/list_source.h"

#include <optional>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpClt/http_clt.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/utils/factory_vars.h"
#include "ostrel/host_paths.h"
#include "ostrel/numconv.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/sv_args.h"
#include "plg/plgutils/app_vars_plg.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;

ostrel::Result<std::shared_ptr<SuperValue>> NewSVArgs(bool pool, const ostrel::Args& args) {
  if (args.empty()) return {};
  const ostrel::Value& first = args.front();
  if (auto sv = first.As<SuperValue>()) return {sv, nullptr};
  // Objects made from query-form text are never pooled here.
  if (first.kind() == ostrel::Kind::String) {
    const std::string& text = first.AsString();
    const bool json = text.size() > 2 && ((text.front() == '{' && text.back() == '}') ||
                                          (text.front() == '[' && text.back() == ']'));
    if (!json) pool = false;
  }
  return plgbase::NewSVArgs(pool, args);
}

std::string ExpandVars(std::string_view text) {
  return goutils::utils::ReplacePlaceholder(text, "$$", "$$");
}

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

// The value written for its spot: a quoted literal in code, the escaped text inside a
// quoted text or name; nullopt inside a comment, where nothing is inserted.
std::optional<std::string> SqlValueFor(SqlSpot spot, const std::string& value,
                                       const std::string& dbtype, bool backslash_escapes) {
  auto doubled = [&](char quote) {
    std::string out;
    for (char c : value) {
      if (c == quote || (c == '\\' && backslash_escapes && quote != '`')) out += c;
      out += c;
    }
    return out;
  };
  switch (spot) {
    case SqlSpot::kCode:
      return goutils::dbutils::ToSQLValEx(ostrel::Value(value), dbtype);
    case SqlSpot::kSingleQuoted:
      return goutils::dbutils::EscapeSQLStr(value, dbtype);
    case SqlSpot::kDoubleQuoted:
      return doubled('"');
    case SqlSpot::kBackQuoted:
      return doubled('`');
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string ReplaceVarsInSQL(std::string_view sql, std::string_view datasource) {
  const std::string dbtype = goutils::dbutils::GetDatasourceDBType(datasource);
  // The dialects that read a backslash as an escape inside quotes (and "#" as a comment).
  const bool backslash_escapes =
      dbtype != goutils::dbutils::kDialectMSSQL && dbtype != goutils::dbutils::kDialectSQLite;
  std::string out;
  SqlSpot spot = SqlSpot::kCode;
  std::size_t i = 0;
  while (i < sql.size()) {
    if (sql.substr(i, 2) == "$$") {
      const std::size_t close = sql.find("$$", i + 2);
      if (close != std::string_view::npos) {
        const std::string name(sql.substr(i + 2, close - i - 2));
        auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
        std::optional<std::string> text;
        if (!name.empty() && found) {
          text = SqlValueFor(spot, ostrel::GetStrValue(value, ""), dbtype, backslash_escapes);
        }
        if (text) {
          out += *text;
          i = close + 2;
          continue;
        }
      }
      // Unknown, or in a comment: the first mark stays and the search goes on from the second.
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
  return out;
}

ostrel::Result<SuperValue> QueryList(std::string_view datasource, std::string_view sql) {
  myproj::prjdbutils::DAOHelper dao(std::string{datasource});
  SuperValue list = myproj::wrapper::NewSVArray();
  auto [n, err] = dao.QueryData(plgbase::ReplacePlaceholderForFileName(sql), list);
  (void)dao.Close();  // a read has nothing to commit; the query's own error is the one reported
  if (err) return {SuperValue(), err};
  return {list, nullptr};
}

ostrel::Result<SuperValue> FetchUrlList(std::string_view url, bool allow_insecure) {
  const std::string expanded = plgbase::ReplacePlaceholderForFileName(url);
  if (auto err = CheckFetchUrl(expanded, allow_insecure)) return {SuperValue(), err};
  auto [doc, err] = myproj::prjhttpclt::GetUrlAsJSON(expanded);
  if (err) return {SuperValue(), err};
  if (!doc) return {SuperValue(), ostrel::NewError("empty reply")};
  return {*doc, nullptr};
}

ostrel::Result<SuperValue> ReadJsonFile(std::string_view name) {
  const std::string file = plgbase::ReplacePlaceholderForFileName(name);
  ostrel::RegisterHostPath(file);
  auto [doc, err] = myproj::wrapper::NewSVFromFile(file);
  if (err) return {SuperValue(), err};
  if (!doc) return {SuperValue(), ostrel::NewError("empty file")};
  return {*doc, nullptr};
}

}  // namespace plg::plgutils
