// Statements of DBConn: single, batched, stepwise, update-or-insert and procedure calls.
// Every text runs through Exec or Query, so the hooks and the transaction mode apply.
#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/rec_update_builder.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"

namespace goutils::dbutils {
namespace {

std::string_view TrimSQL(std::string_view s) {
  constexpr std::string_view kBlanks = " \r\n\t";
  const std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::vector<std::string> SplitEvery(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
  out.emplace_back(text.substr(pos));
  return out;
}

}  // namespace

ostrel::Result<std::int64_t> DBConn::ExecSql(std::string_view sql, const ostrel::Args& args) {
  auto [res, err] = Exec(sql, args);
  return {res.RowsAffected(), std::move(err)};
}

SqlRunResult DBConn::ExecuteBatchSQL(std::span<const std::string> list) {
  std::int64_t total = 0;
  for (const std::string& item : list) {
    const std::string_view sql = TrimSQL(item);
    if (sql.empty()) continue;
    auto [n, err] = ExecSql(sql);
    if (err) return {-1, std::string(sql), std::move(err)};
    total += n;
  }
  return {total, "", nullptr};
}

std::int64_t DBConn::ExecuteBatchSQLEx(const BatchFailFunc& fail,
                                       std::span<const std::string> list) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < list.size(); i++) {
    const std::string_view sql = TrimSQL(list[i]);
    if (sql.empty()) continue;
    auto [n, err] = ExecSql(sql);
    if (!err) {
      total += n;
    } else if (fail && !fail(i, sql, err)) {
      break;
    }
  }
  return total;
}

SqlRunResult DBConn::ExecuteBatchSQLWithTrans(std::span<const std::string> list) {
  // Without a transaction of its own the batch could not be undone, and its commit would end
  // a transaction the caller holds: nothing runs.
  if (ostrel::Error err = BeginTrans()) return {-1, "", std::move(err)};
  SqlRunResult r = ExecuteBatchSQL(list);
  if (r.err) {
    (void)RollBack();  // the transaction is let go either way; the batch's error is the one
    return r;
  }
  // A batch whose commit failed is not done.
  if (ostrel::Error err = Commit()) return {-1, "", std::move(err)};
  return r;
}

SqlRunResult DBConn::ExecSqlsWithSpliter(std::string_view text, std::string_view sep) {
  const std::vector<std::string> pieces = SplitEvery(text, sep);
  return ExecuteBatchSQL(pieces);
}

SqlRunResult DBConn::ExecuteNextSQL(const NextSQLFunc& step) {
  std::int64_t result = 0;
  std::vector<SqlRow> rows;
  std::string last;
  for (int i = 0;; i++) {
    auto [is_query, sql] = step(i, result, rows);
    if (sql.empty()) return {result, std::move(last), nullptr};
    if (is_query != 0) {
      auto [got, err] = GetRowList(sql);
      if (err) return {-1, std::move(sql), std::move(err)};
      rows = std::move(got);
      result = static_cast<std::int64_t>(rows.size());
    } else {
      auto [n, err] = ExecSql(sql);
      if (err) return {-1, std::move(sql), std::move(err)};
      result = n;
    }
    last = std::move(sql);
  }
}

UpsertResult DBConn::ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& builder, std::string_view keys,
                                             std::string_view table) {
  int kind = 0;
  ostrel::Error stop;
  SqlRunResult run = ExecuteNextSQL([&](int step, std::int64_t found,
                                        const std::vector<SqlRow>&) -> std::pair<int, std::string> {
    if (step == 0) {
      if (!IsSQLTableName(table)) {
        stop = ostrel::Errorf("非法的表名:%s", table);
        return {0, ""};
      }
      const std::string where = builder.BuildWhere(keys);
      if (where.empty()) {
        stop = builder.Err() ? builder.Err() : ostrel::NewError("需要指定更新主键的值");
        return {0, ""};
      }
      return {1, ostrel::Sprintf("select 1 as id from %s where %s", table, where)};
    }
    if (step == 1) {
      kind = found > 0 ? 1 : 2;
      std::string sql = kind == 1 ? builder.BuildUpdate(table, keys) : builder.BuildInsert(table);
      if (sql.empty() && builder.Err()) stop = builder.Err();
      return {0, std::move(sql)};
    }
    return {0, ""};
  });
  if (stop) return {0, 0, "", std::move(stop)};
  return {kind, run.rows, std::move(run.sql), std::move(run.err)};
}

SqlRunResult DBConn::ExecuteUpOrInsertByDB(RecUpdateUpbuilder& builder, std::string_view keys,
                                           std::string_view table) {
  UpsertResult r = ExecuteUpOrInsertByDBEx(builder, keys, table);
  return {r.rows, std::move(r.sql), std::move(r.err)};
}

SqlRunResult DBConn::ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& builder) {
  const std::string keys = builder.KeyFields;
  const std::string table = builder.Uptablename;
  return ExecuteUpOrInsertByDB(builder, keys, table);
}

ProcResult DBConn::OpenProc(std::string_view name, std::string_view params) {
  std::string sql;
  if (dbtype_ == kDialectMySQL) {
    sql = ostrel::Sprintf("call %s (%s)", name, params);
  } else if (dbtype_ == kDialectMSSQL) {
    sql = ostrel::Sprintf("exec %s %s", name, params);
  } else {
    return {
        SqlRows(), "",
        ostrel::Errorf("unkown drivername:%s for DBConn.OpenProc %s %s", dbtype_, name, params)};
  }
  auto [rows, err] = Query(sql, {});
  return {std::move(rows), std::move(sql), std::move(err)};
}

}  // namespace goutils::dbutils
