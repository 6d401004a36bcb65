// Fetching the lists of the row-driven utility plug-ins from SQL, URLs and files, and the
// package's NewSVArgs.
#include "plg/plgutils/list_source.h"

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpClt/http_clt.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/utils/factory_vars.h"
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

std::string ReplaceVarsInSQL(std::string_view sql, std::string_view datasource) {
  const std::string dbtype = goutils::dbutils::GetDatasourceDBType(datasource);
  std::string out;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const std::size_t open = sql.find("$$", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = sql.find("$$", open + 2);
    if (close == std::string_view::npos) break;
    const std::string name(sql.substr(open + 2, close - open - 2));
    auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
    if (name.empty() || !found) {
      // Unknown: keep the first mark and look for a placeholder from the second one.
      out.append(sql.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(sql.substr(pos, open - pos));
    out += goutils::dbutils::EscapeSQLStr(ostrel::GetStrValue(value, ""), dbtype);
    pos = close + 2;
  }
  out.append(sql.substr(std::min(pos, sql.size())));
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
  auto [doc, err] = myproj::wrapper::NewSVFromFile(plgbase::ReplacePlaceholderForFileName(name));
  if (err) return {SuperValue(), err};
  if (!doc) return {SuperValue(), ostrel::NewError("empty file")};
  return {*doc, nullptr};
}

}  // namespace plg::plgutils
