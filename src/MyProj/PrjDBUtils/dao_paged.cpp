// Paged queries of the helper: a count query and a window of rows built on two SQL text
// builders, from callbacks or from a request document into a reply document.
#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/sql_builder.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"

namespace myproj::prjdbutils {
namespace {

// The condition after " AND " when the main text has a WHERE, else after " WHERE " unless the
// condition brings its own (set by Reset).
void JoinCondition(SQLBuilder& main, const SQLBuilder& cond) {
  if (cond.Len() == 0) return;
  if (main.Whereflag == 1) {
    main.And();
  } else if (cond.Whereflag != 1) {
    main.Where();
  }
  main.Add(cond);
}

}  // namespace

SqlRunResult DAOHelper::QueryCustom(const SQLTextFunc& count_text, const BuilderFunc& select,
                                    const BuilderFunc& condition, const BuilderFunc& order,
                                    const WindowFunc& window, const TPreProcessRecCB& cb,
                                    const std::function<void(std::string& sql)>& hook,
                                    const TargetFunc& target, const CountFunc& count) {
  if (ostrel::Error err = PrepareDBConn()) return {0, "", std::move(err)};
  SQLBuilder main;
  SQLBuilder cond;
  main.DbType = cond.DbType = conn_->DbType();
  condition(cond);
  if (count_text) {
    main.AddAny(count_text());
    if (main.Len() > 0) {
      JoinCondition(main, cond);
      std::string sql = main.String();
      if (hook) hook(sql);
      auto [v, err] = conn_->GetFirstVal(sql);
      if (err) return {0, std::move(sql), std::move(err)};
      if (count) count(v ? v->AsInt(0) : 0);
      main.Reset("");
    }
  }
  const auto [offset, rows] = window();
  select(main);
  JoinCondition(main, cond);
  if (order) order(main);
  if (offset >= 0 && rows > 0) main.Limit(offset, rows);
  std::string sql = main.String();
  if (hook) hook(sql);
  auto [n, err] = ListEx(sql, target, cb);
  return {n, std::move(sql), std::move(err)};
}

SqlRunResult DAOHelper::QueryEx(const SQLTextFunc& count_text, const BuilderFunc& select,
                                const BuilderFunc& condition, const WindowFunc& window,
                                const TPreProcessRecCB& cb, const TargetFunc& target,
                                const CountFunc& count) {
  return QueryCustom(count_text, select, condition, nullptr, window, cb, nullptr, target, count);
}

SqlRunResult DAOHelper::QueryOrderby(const SuperValue& request, SuperValue reply,
                                     const SQLTextFunc& count_text, const BuilderFunc& select,
                                     const SearchFunc& search, const BuilderFunc& condition,
                                     const BuilderFunc& order, const TPreProcessRecCB& cb) {
  if (ostrel::Error err = PrepareDBConn()) return {0, "", std::move(err)};
  SQLBuilder main;
  SQLBuilder cond;
  main.DbType = cond.DbType = conn_->DbType();
  std::int64_t reqcnt = request.AsInt64("reqcnt", 0);
  const ostrel::Value recid = request.VarByName("recid");
  if (!recid.IsNull()) {
    const std::string field = request.StringByName("recfield", "");
    // The field name comes with the request and goes into SQL: identifiers only.
    if (!goutils::dbutils::IsSQLIdentifier(field)) {
      return {0, "", ostrel::Errorf("非法的字段名:%s", field)};
    }
    cond.EqualValues({ostrel::Value(field), recid});
    reqcnt = 0;
  } else if (const std::string text = request.StringByName("searchval", ""); !text.empty()) {
    search(cond, text);
  }
  if (condition) condition(cond);
  if (reqcnt == 1) {
    if (!count_text) {
      reply.SetKeyValue("cnt", 0);
    } else {
      main.AddAny(count_text());
      if (cond.Len() > 0) main.Where().Add(cond);
      std::string sql = main.String();
      auto [v, err] = conn_->GetFirstVal(sql);
      if (err) return {0, std::move(sql), std::move(err)};
      reply.SetKeyValue("cnt", v ? v->AsInt(0) : 0);
      main.Reset("");
    }
  }
  const std::int64_t offset = request.AsInt64("posi", 0);
  const std::int64_t rows = request.AsInt64("num", 20);
  select(main);
  if (cond.Len() > 0) {
    if (main.Whereflag == 1) {
      main.And();
    } else {
      main.Where();
    }
    main.Add(cond);
  }
  if (order) order(main);
  main.Limit(offset, rows);
  std::string sql = main.String();
  auto [n, err] = ListEx(
      sql, [&] { return reply.ForceArrayByPath("list"); }, cb);
  return {n, std::move(sql), std::move(err)};
}

SqlRunResult DAOHelper::Query(const SuperValue& request, SuperValue reply,
                              const SQLTextFunc& count_text, const BuilderFunc& select,
                              const SearchFunc& search, const BuilderFunc& condition,
                              const TPreProcessRecCB& cb) {
  return QueryOrderby(request, std::move(reply), count_text, select, search, condition, nullptr,
                      cb);
}

}  // namespace myproj::prjdbutils
