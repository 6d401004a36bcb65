// DBConn: the connection object through which every query and statement runs, with its
// hooks, its plain or transaction mode, its last error and an optional limiter slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/db-utils/sql_db.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {
class BlockCounter;
class BlockItem;
}  // namespace goutils::utils

namespace goutils::dbutils {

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
  QueryFn queryfunc_ = &DBConn::queryWithDB;
  ExecFn execfunc_ = &DBConn::execWithDB;
};

// A plain DBConn over the handle; takes a slot of the installed limiter, waiting while none
// is free.
std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<SqlDB> db,
                                                std::string_view drivername,
                                                std::string_view dbtype);

// Installs (or, with null, removes) the process-wide limiter of DBConn objects.
void SetDBConnLimiter(std::shared_ptr<goutils::utils::BlockCounter> limiter);

}  // namespace goutils::dbutils
