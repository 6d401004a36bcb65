// Checks that a table or a field exists, and their creation when missing.
// Nothing is created after a network error: only a database error means "missing".
#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/sql_builder.h"
#include "goutils/db-utils/sql_driver.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"

namespace goutils::dbutils {
namespace {

std::string ReplaceEvery(std::string_view text, std::string_view mark, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(mark, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos)).append(with);
    pos = at + mark.size();
  }
  return out.append(text.substr(pos));
}

}  // namespace

ostrel::Result<int> DBConn::CheckTableIsExists(std::string_view table) {
  auto [n, err] = ExecSql(ostrel::Sprintf("select 1 from %s where 1=0", table));
  if (err) return {0, std::move(err)};
  return {1, nullptr};
}

SqlTextResult DBConn::CheckCreateTable2(std::string_view table, std::string_view script) {
  auto [exists, err] = CheckTableIsExists(table);
  if (!IsDBError(err)) return {"", std::move(err)};
  const SqlRunResult run = ExecSqlsWithSpliter(ReplaceEvery(script, "$rep_table$", table), ";");
  if (!run.err) return {"", nullptr};
  const std::string& text = run.err->Error();
  // Another process made the table meanwhile: MySQL's "Error 1050", SQLite's own text.
  if (text.find("Error 1050") != std::string::npos ||
      (dbtype_ == kDialectSQLite && text.find("already exists") != std::string::npos)) {
    return {"", nullptr};
  }
  return {run.sql, run.err};
}

ostrel::Error DBConn::CheckCreateTable(std::string_view table, std::string_view script) {
  return CheckCreateTable2(table, script).err;
}

ostrel::Error DBConn::CheckTableFieldIsExists(std::string_view table, std::string_view field) {
  return ExecSql(ostrel::Sprintf("select %s from %s where 1=0", field, table)).err;
}

SqlTextResult DBConn::CheckCreateTableField(std::string_view table, std::string_view field,
                                            std::string_view script) {
  ostrel::Error err = CheckTableFieldIsExists(table, field);
  if (!IsDBError(err)) return {"", std::move(err)};
  const SqlRunResult run = ExecSqlsWithSpliter(script, ";");
  return {run.sql, run.err};
}

SqlTextResult DBConn::CheckCreateTableField2(std::string_view table, std::string_view field,
                                             std::string_view coltype, std::string_view def,
                                             bool nullable, std::string_view after) {
  ostrel::Error err = CheckTableFieldIsExists(table, field);
  if (!IsDBError(err)) return {"", std::move(err)};
  std::string sql = MakeAddFieldSQL(table, field, coltype, def, nullable, after, dbtype_);
  if (auto res = ExecSql(sql); res.err) return {std::move(sql), std::move(res.err)};
  return {"", nullptr};
}

}  // namespace goutils::dbutils
