// DBConn: the connection object through which every query and statement runs, with its
// hooks, its plain or transaction mode, its last error and an optional limiter slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goutils/db-utils/sql_db.h"
#include "goutils/db-utils/sql_value.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {
class BlockCounter;
class BlockItem;
}  // namespace goutils::utils

namespace goutils::dbutils {

class RecUpdateUpbuilder;

struct [[nodiscard]] RowsWithColumns {
  std::vector<SqlRow> rows;
  std::vector<std::string> columns;
  ostrel::Error err;
};

struct [[nodiscard]] RowWithColumns {
  SqlRow row;
  std::vector<std::string> columns;
  ostrel::Error err;
};

// A count (rows affected, or rows read), the last or failing SQL text, and an error.
struct [[nodiscard]] SqlRunResult {
  std::int64_t rows = 0;
  std::string sql;
  ostrel::Error err;
};

// Update-or-insert: kind 0 no statement chosen, 1 update, 2 insert.
struct [[nodiscard]] UpsertResult {
  int kind = 0;
  std::int64_t rows = 0;
  std::string sql;
  ostrel::Error err;
};

struct [[nodiscard]] ProcResult {
  SqlRows rows;
  std::string sql;
  ostrel::Error err;
};

// The failing SQL text and its error.
struct [[nodiscard]] SqlTextResult {
  std::string sql;
  ostrel::Error err;
};

using Columns = std::vector<std::string>;
// A row and its scan error; false stops the walk.
using RangeRowsFunc = std::function<bool(const SqlRow& row, const ostrel::Error& err)>;
using RangeRowsExFunc = std::function<bool(std::int64_t index, const SqlRow& row,
                                           const Columns& columns, const ostrel::Error& err)>;
// A failing statement of a batch (its index in the list, its trimmed text); false stops.
using BatchFailFunc =
    std::function<bool(std::size_t index, std::string_view sql, const ostrel::Error& err)>;
// A step of ExecuteNextSQL: (step from 0, result of the previous step, rows of the last
// query) gives (query flag, SQL text); empty text ends the run.
using NextSQLFunc = std::function<std::pair<int, std::string>(int step, std::int64_t result,
                                                              const std::vector<SqlRow>& rows)>;

// Used by one thread at a time. Texts reach the database as given: callers write values as
// literals (ToSQLValEx) and names from outside input only after IsSQLIdentifier.
class DBConn {
 public:
  // Called before a statement or query runs; may replace the text.
  using SQLHook = std::function<void(std::string& sql, const ostrel::Args& args)>;
  // Called after every Query and Exec with the text as the caller passed it.
  using AfterSQLHook =
      std::function<void(std::string_view sql, const ostrel::Error& err, const ostrel::Args& args)>;

  DBConn(std::shared_ptr<SqlDB> db, std::string drivername, std::string dbtype);
  // Rolls an open transaction back and gives a limiter slot back.
  ~DBConn();
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  // 1: Close closes the handle; 0: the handle is shared and stays open.
  int CloseDBFlag = 1;
  AfterSQLHook OnAfterExecuteSQLFunc;
  SQLHook OnExecSQLFunc;
  SQLHook OnQrySQLFunc;

  // Binds the counter: the connection reports itself closed once it changes.
  void ConfigChangeDNA(const std::atomic<std::int32_t>* counter);
  // False when no counter is bound.
  bool IsClosed() const;
  const std::string& DriverName() const { return drivername_; }
  const std::string& DbType() const { return dbtype_; }
  ostrel::Error Ping();
  // Selects the plain query and exec functions.
  void Resetfunc();
  const ostrel::Error& LastOperaError() const { return lastOperaErr_; }
  bool InTrans() const { return currTx_ != nullptr; }

  // A second BeginTrans while one is open fails with "Tx already open!".
  ostrel::Error BeginTrans();
  // "None tx!" without a transaction.
  ostrel::Error Commit();
  ostrel::Error RollBack();
  // Rolls back after a failed last operation, else commits; nothing without a transaction.
  ostrel::Error AutoDoneTrans();
  ostrel::Error Close();

  ostrel::Result<SqlRows> Query(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Result<SqlResult> Exec(std::string_view sql, const ostrel::Args& args = {});

  // --- readers (dbconn_rows.cpp); the result set is closed on every way out ---
  // On success the rows are also kept as LastRows().
  ostrel::Result<std::vector<SqlRow>> GetRowList(std::string_view sql,
                                                 const ostrel::Args& args = {});
  RowsWithColumns GetRowListWithColumns(std::string_view sql, const ostrel::Args& args = {});
  // No row: an empty row and no error.
  ostrel::Result<SqlRow> GetFirstRow(std::string_view sql, const ostrel::Args& args = {});
  RowWithColumns GetFirstRowWithColumns(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Result<std::optional<SqlValue>> GetFirstVal(std::string_view sql,
                                                      const ostrel::Args& args = {});
  // The default on any failure or without a row.
  std::string GetFirstValAsStr(std::string_view def, std::string_view sql,
                               const ostrel::Args& args = {});
  std::int64_t GetFirstValAsInt64(std::int64_t def, std::string_view sql,
                                  const ostrel::Args& args = {});
  // The cell at the 0-based column of every row; an index beyond the columns is an error.
  ostrel::Result<std::vector<SqlValue>> GetColumnIdxVals(std::size_t index, std::string_view sql,
                                                         const ostrel::Args& args = {});
  // The one column of the query, each cell converted to the list's kind.
  ostrel::Result<std::vector<std::string>> GetFirstColAsStringList(std::string_view sql,
                                                                   const ostrel::Args& args = {});
  ostrel::Result<std::vector<ostrel::Time>> GetFirstColAsTimeList(std::string_view sql,
                                                                  const ostrel::Args& args = {});
  ostrel::Result<std::vector<std::int64_t>> GetFirstColAsInt64List(std::string_view sql,
                                                                   const ostrel::Args& args = {});
  ostrel::Result<std::int64_t> GetRowCount(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Result<Columns> GetColumns(std::string_view sql, const ostrel::Args& args = {});
  // Rows one by one while the result set is open; the count includes the row whose call
  // returned false.
  ostrel::Result<std::int64_t> RangeRows(const RangeRowsFunc& fn, std::string_view sql,
                                         const ostrel::Args& args = {});
  // All rows read first, then handed over.
  ostrel::Result<std::int64_t> RangeRowsEx(const RangeRowsExFunc& fn, std::string_view sql,
                                           const ostrel::Args& args = {});
  // The columns of "select * from <table> where 1=0"; the table must be an identifier or
  // database.table ("非法的表名:...").
  ostrel::Result<Columns> GetColumnsByTable(std::string_view table);
  const std::vector<SqlRow>& LastRows() const { return lastRows_; }

  // --- statements (dbconn_batch.cpp) ---
  ostrel::Result<std::int64_t> ExecSql(std::string_view sql, const ostrel::Args& args = {});
  // Texts trimmed, empty ones skipped; the first failure stops with (-1, its text, error).
  SqlRunResult ExecuteBatchSQL(std::span<const std::string> list);
  std::int64_t ExecuteBatchSQLEx(const BatchFailFunc& fail, std::span<const std::string> list);
  // The batch in a transaction of its own: rolled back when a statement fails. A begin or
  // commit that fails gives (-1, "", its error); nothing runs when a transaction is open.
  SqlRunResult ExecuteBatchSQLWithTrans(std::span<const std::string> list);
  SqlRunResult ExecSqlsWithSpliter(std::string_view text, std::string_view sep);
  SqlRunResult ExecuteNextSQL(const NextSQLFunc& step);
  // Updates the row when the key condition finds one, else inserts ("需要指定更新主键的值"
  // without key values).
  UpsertResult ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& builder, std::string_view keys,
                                       std::string_view table);
  SqlRunResult ExecuteUpOrInsertByDB(RecUpdateUpbuilder& builder, std::string_view keys,
                                     std::string_view table);
  SqlRunResult ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& builder);
  // "call name (params)" (mysql) or "exec name params" (mssql). Name and parameter text go
  // into the SQL unchanged: trusted text only, never outside input.
  ProcResult OpenProc(std::string_view name, std::string_view params);

  // --- table and field checks (dbconn_tables.cpp) ---
  // (1, null) when the table can be read, else (0, the error).
  ostrel::Result<int> CheckTableIsExists(std::string_view table);
  // Runs the script ("$rep_table$" replaced, split at ";") when the table is missing; an
  // "exists" error of the engine counts as success.
  SqlTextResult CheckCreateTable2(std::string_view table, std::string_view script);
  ostrel::Error CheckCreateTable(std::string_view table, std::string_view script);
  ostrel::Error CheckTableFieldIsExists(std::string_view table, std::string_view field);
  SqlTextResult CheckCreateTableField(std::string_view table, std::string_view field,
                                      std::string_view script);
  SqlTextResult CheckCreateTableField2(std::string_view table, std::string_view field,
                                       std::string_view coltype, std::string_view def,
                                       bool nullable, std::string_view after);

  const std::shared_ptr<goutils::utils::BlockItem>& Block() const { return block_; }
  const std::shared_ptr<SqlDB>& DB() const { return db_; }

 private:
  using QueryFn = ostrel::Result<SqlRows> (DBConn::*)(std::string_view, const ostrel::Args&);
  using ExecFn = ostrel::Result<SqlResult> (DBConn::*)(std::string_view, const ostrel::Args&);

  ostrel::Result<SqlRows> queryWithDB(std::string_view sql, const ostrel::Args& args);
  ostrel::Result<SqlRows> queryWithTx(std::string_view sql, const ostrel::Args& args);
  ostrel::Result<SqlResult> execWithDB(std::string_view sql, const ostrel::Args& args);
  ostrel::Result<SqlResult> execWithTx(std::string_view sql, const ostrel::Args& args);
  void NoteSQL(std::string_view sql);
  void ReleaseBlock();

  std::shared_ptr<goutils::utils::BlockItem> block_;
  std::shared_ptr<SqlDB> db_;
  const std::atomic<std::int32_t>* dbchangedna_ = nullptr;
  std::int32_t dbdna_ = 0;
  std::unique_ptr<SqlTx> currTx_;
  std::string drivername_;
  std::string dbtype_;
  ostrel::Error lastOperaErr_;
  std::vector<SqlRow> lastRows_;
  QueryFn queryfunc_ = &DBConn::queryWithDB;
  ExecFn execfunc_ = &DBConn::execWithDB;
};

// A plain DBConn over the handle; takes a slot of the installed limiter, waiting while none
// is free.
std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<SqlDB> db,
                                                std::string_view drivername,
                                                std::string_view dbtype);

// Copies the row into the record by column name (tag "field", else "id", else the field's
// name): integers, 32-bit unsigned, floats, texts and times; fields of other kinds stay as
// they are and "unkown type:<type>" goes to standard error. "obj必须为结构体指针" when the
// value holds no record.
ostrel::Error AssignObjFromRec(const ostrel::Value& obj, const SqlRow& row,
                               std::span<const std::string> columns);

// Installs (or, with null, removes) the process-wide limiter of DBConn objects.
void SetDBConnLimiter(std::shared_ptr<goutils::utils::BlockCounter> limiter);

}  // namespace goutils::dbutils
