// Fetching the lists of the row-driven utility plug-ins from SQL, URLs and files, and the
// package's NewSVArgs.
#include "plg/plgutils/list_source.h"

#include <optional>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpClt/http_clt.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_vars.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/mask.h"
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

ostrel::Result<std::string> ReplaceVarsInSQL(std::string_view sql, std::string_view datasource) {
  return goutils::dbutils::ExpandSQLVars(
      sql, goutils::dbutils::GetDatasourceDBType(datasource),
      [](std::string_view name) -> std::optional<std::string> {
        auto [found, value] =
            goutils::utils::InvokeFactoryVarFunc(ostrel::Value(std::string(name)));
        if (!found) return std::nullopt;
        return ostrel::GetStrValue(value, "");
      });
}

ostrel::Result<std::optional<ConfSql>> ConfiguredSql(const SuperValue& conf,
                                                     std::string_view plug_id) {
  const std::string sql = conf.AsString("sql", "");
  if (sql.empty()) return {std::nullopt, nullptr};
  std::string datasource = conf.AsString("datasource", "main");
  auto [text, err] = ReplaceVarsInSQL(sql, datasource);
  if (err) {
    std::string warning = ostrel::Sprintf("获取数据:%s异常, %s", ostrel::MaskSecrets(sql),
                                          ostrel::MaskSecrets(ostrel::ErrText(err)));
    goutils::utils::GlobalLogger().WarnTypef(plug_id, "%s", warning);
    return {std::nullopt, ostrel::NewError(std::move(warning))};
  }
  return {ConfSql{std::move(datasource), std::move(text)}, nullptr};
}

bool HeldSql::Take(ostrel::Result<std::optional<ConfSql>> given) {
  if (given.err) {
    datasource.clear();
    sql.clear();
    refused = ostrel::ErrText(given.err);
    return false;
  }
  if (!given.value) return false;
  refused.clear();
  datasource = std::move(given.value->datasource);
  if (given.value->sql == sql) return false;
  sql = std::move(given.value->sql);
  return true;
}

void HeldSql::Show(SuperValue& status) const {
  if (!datasource.empty()) {
    status.SetKeyValue("sql", ostrel::MaskSecrets(ostrel::Sprintf("[%s]:%s", datasource, sql)));
  } else if (!refused.empty()) {
    status.SetKeyValue("sql-refused", refused);
  }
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
