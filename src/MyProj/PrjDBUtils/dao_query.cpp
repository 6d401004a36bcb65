// Query results as documents: the query path, lists, first records.
// Rows are read in full before the row limit is tested and the target is touched.
#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"

namespace myproj::prjdbutils {

ostrel::Result<std::int64_t> DAOHelper::QueryData(std::string_view sql, SuperValue target,
                                                  const TPreProcessRecCB& cb) {
  const std::string text(sql);
  SqlRunResult r = QueryCustomEx(
      nullptr, [&] { return text; }, cb, nullptr, [&] { return target; }, nullptr);
  return {r.rows, std::move(r.err)};
}

SqlRunResult DAOHelper::QueryCustomEx(const SQLTextFunc& count_text, const SQLTextFunc& list_text,
                                      const TPreProcessRecCB& cb, const SQLTextHook& hook,
                                      const TargetFunc& target, const CountFunc& count) {
  if (ostrel::Error err = PrepareDBConn()) return {0, "", std::move(err)};
  if (count_text) {
    std::string sql = count_text();
    if (!sql.empty()) {
      if (hook) hook(sql, 1);
      auto [v, err] = conn_->GetFirstVal(sql);
      if (err) return {0, std::move(sql), std::move(err)};
      if (count) count(v ? v->AsInt(0) : 0);
    }
  }
  std::string sql = list_text();
  if (hook) hook(sql, 0);
  auto [n, err] = ListEx(sql, target, cb);
  return {n, std::move(sql), std::move(err)};
}

ostrel::Result<std::int64_t> DAOHelper::ListEx(std::string_view sql, const TargetFunc& target,
                                               const TPreProcessRecCB& cb) {
  SqlRunResult r = innerAction([&](DBConn& conn) -> SqlRunResult {
    goutils::dbutils::RowsWithColumns all = conn.GetRowListWithColumns(sql);
    if (all.err) return {0, "", std::move(all.err)};
    const auto rows = static_cast<std::int64_t>(all.rows.size());
    if (MaxPackageRowCount > 0 && rows > MaxPackageRowCount) {
      return {0, "",
              ostrel::Errorf("查询数量(%d)超出最大允许打包数量(%d)", rows, MaxPackageRowCount)};
    }
    SuperValue doc = target();
    if (rows == 0) return {0, "", nullptr};
    if (doc.IsArray()) {
      if (ostrel::Error err = JsonCopyFromRowsAndColumnWithCb3Ex(doc, all.rows, all.columns, cb,
                                                                 QueryPackLowerFieldName)) {
        return {0, "", std::move(err)};
      }
      return {doc.Count(), "", nullptr};
    }
    if (ostrel::Error err = JsonCopyFromRowAndColumnWithCb0(doc, all.rows[0], all.columns, cb,
                                                            QueryPackLowerFieldName)) {
      return {0, "", std::move(err)};
    }
    return {1, "", nullptr};
  });
  if (r.err && r.rows < 0) r.rows = 0;
  return {r.rows, std::move(r.err)};
}

bool DAOHelper::List(std::string_view sql, const TargetFunc& target,
                     const std::function<void(const ostrel::Error&)>& on_error,
                     const TPreProcessRecCB& cb) {
  SqlRunResult r = innerAction([&](DBConn& conn) -> SqlRunResult {
    goutils::dbutils::RowsWithColumns all = conn.GetRowListWithColumns(sql);
    if (all.err) return {0, "", std::move(all.err)};
    SuperValue doc = target();
    return {0, "",
            JsonCopyFromRowsAndColumnWithCb3Ex(doc, all.rows, all.columns, cb,
                                               QueryPackLowerFieldName)};
  });
  if (r.err && on_error) on_error(r.err);
  return true;
}

ostrel::Result<std::int64_t> DAOHelper::FirstRecordAsJSON(std::string_view sql,
                                                          const TargetFunc& target,
                                                          const TPreProcessRecCB& cb) {
  SqlRunResult r = innerAction([&](DBConn& conn) -> SqlRunResult {
    goutils::dbutils::RowsWithColumns all = conn.GetRowListWithColumns(sql);
    if (all.err) return {0, "", std::move(all.err)};
    SuperValue doc = target();
    if (all.rows.empty()) return {0, "", nullptr};
    if (ostrel::Error err = JsonCopyFromRowAndColumnWithCb3(doc, all.rows[0], all.columns, cb)) {
      return {0, "", std::move(err)};
    }
    return {static_cast<std::int64_t>(all.rows.size()), "", nullptr};
  });
  if (r.err && r.rows < 0) r.rows = 0;
  return {r.rows, std::move(r.err)};
}

}  // namespace myproj::prjdbutils
