// SqlDB: an open database handle, a small pool of connections of one backend shared by
// every thread; SqlTx, a transaction pinned to one of its connections; SqlRows, a result set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::dbutils {

class DriverRows;
class SqlDriver;
struct SqlValue;
struct SqlPool;
struct SqlTxState;

// The rows of one query. It holds the connection it reads from (or its transaction) until
// it is closed or destroyed; used by one thread at a time.
class SqlRows {
 public:
  SqlRows();
  SqlRows(SqlRows&&) noexcept;
  SqlRows& operator=(SqlRows&&) noexcept;
  ~SqlRows();

  // Moves to the next row; false at the end, on an error (see Err) and after Close.
  bool Next();
  ostrel::Error Err() const;
  // The column names in the order of the result; an error once the rows are closed.
  ostrel::Result<std::vector<std::string>> Columns() const;
  // The cells of the current row; dest holds one value per column.
  ostrel::Error Scan(std::span<ostrel::Value> dest);
  // The cells of the current row as scanned values.
  ostrel::Error ScanRow(std::vector<SqlValue>& row);
  std::size_t ColumnCount() const;
  // Lets the connection go; later calls see closed rows.
  ostrel::Error Close();

 private:
  friend class SqlDB;
  friend class SqlTx;
  SqlRows(std::shared_ptr<void> hold, std::unique_ptr<DriverRows> rows);

  std::shared_ptr<void> hold_;  // declared first: the rows go before their connection
  std::unique_ptr<DriverRows> rows_;
};

struct SqlResult {
  std::int64_t rows_affected = 0;
  std::int64_t RowsAffected() const { return rows_affected; }
};

// A transaction on one connection of a handle. Commit or Rollback ends it; a commit that
// fails, or destroying it while open, rolls it back. Used by one thread at a time.
class SqlTx {
 public:
  ~SqlTx();
  SqlTx(const SqlTx&) = delete;
  SqlTx& operator=(const SqlTx&) = delete;

  // Rows of a transaction are read in full at once, so the connection is free for the next
  // statement while they are walked.
  ostrel::Result<SqlRows> Query(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Result<SqlResult> Exec(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Error Commit();
  ostrel::Error Rollback();

 private:
  friend class SqlDB;
  explicit SqlTx(std::shared_ptr<SqlTxState> state) : state_(std::move(state)) {}
  std::shared_ptr<SqlTxState> state_;
};

// A handle is safe for use by many threads. Connections are opened on demand (no limit, so
// a query made while another's rows are open never waits for itself) and up to
// kMaxIdleConns are kept for reuse. Arguments, when given, replace the "?" marks outside
// quotes and comments by their literals in the backend's dialect.
class SqlDB {
 public:
  static constexpr int kMaxIdleConns = 8;

  // Checks the driver name and the connection text; connects only when first used.
  static ostrel::Result<std::shared_ptr<SqlDB>> Open(std::string_view driver, std::string_view dsn);
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  ostrel::Result<SqlRows> Query(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Result<SqlResult> Exec(std::string_view sql, const ostrel::Args& args = {});
  ostrel::Result<std::unique_ptr<SqlTx>> Begin();
  ostrel::Error Ping();
  // Closes the idle connections and refuses further use; connections in use close when
  // they are let go.
  ostrel::Error Close();

  const std::string& DriverName() const { return driver_name_; }
  // The dialect of the backend's literals ("mysql", "sqlite").
  std::string_view Dialect() const;
  int OpenConnections() const;
  int IdleConnections() const;

 private:
  SqlDB(std::string driver_name, std::shared_ptr<SqlPool> pool)
      : driver_name_(std::move(driver_name)), pool_(std::move(pool)) {}
  // Runs fn on a pooled connection, once more on a new one when a stale pooled connection
  // failed before the statement reached the server.
  template <class F>
  auto WithConn(F&& fn) -> decltype(fn(nullptr));

  std::string driver_name_;
  std::shared_ptr<SqlPool> pool_;
};

// The text with each "?" outside quotes and comments replaced by the literal of the next
// argument; an error when the counts differ.
ostrel::Result<std::string> InterpolateArgs(std::string_view sql, const ostrel::Args& args,
                                            std::string_view dialect);

}  // namespace goutils::dbutils
