// The thin driver interface under the SQL handles: one connection of a backend, its result
// sets, and the lookup of the two backends by driver name ("mysql", "sqlite3").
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

// The rows of one query on a connection. Used by one thread at a time; the connection it
// came from is not used for anything else until it is destroyed.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row: true when there is one, false at the end or on an error.
  virtual bool Next() = 0;
  // The error that ended the rows early, or null.
  virtual ostrel::Error Err() const = 0;
  // Whether Next stands on a row that Cell may read.
  virtual bool HasRow() const = 0;
  // Cell i of the current row (i below Columns().size()).
  virtual ostrel::Value Cell(std::size_t i) const = 0;
};

// One open connection of a backend, used by one thread at a time.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  // `buffered` reads the whole result before returning, so the connection is free for the
  // next statement at once (used inside transactions).
  virtual ostrel::Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                                            bool buffered) = 0;
  // Rows affected.
  virtual ostrel::Result<std::int64_t> Exec(std::string_view sql) = 0;
  virtual ostrel::Error Begin() = 0;
  virtual ostrel::Error Commit() = 0;
  virtual ostrel::Error Rollback() = 0;
  virtual ostrel::Error Ping() = 0;
  // The connection is broken and must not go back to a pool.
  virtual bool Broken() const = 0;
};

// A backend: checks connection texts and opens connections.
class SqlDriver {
 public:
  virtual ~SqlDriver() = default;
  // The dialect of the literals this backend reads ("mysql", "sqlite").
  virtual std::string_view Dialect() const = 0;
  // Checks the connection text without connecting; the result is what Connect takes.
  virtual ostrel::Result<std::string> Prepare(std::string_view dsn) const = 0;
  virtual ostrel::Result<std::unique_ptr<DriverConn>> Connect(const std::string& dsn) const = 0;
  // The file a connection text names, empty when it names none (a server, memory).
  virtual std::string FileOf(std::string_view) const { return {}; }
  // A stale pooled connection failed before the statement reached the server: trying it
  // again on a new connection is safe.
  virtual bool RetryOnNewConn(const ostrel::Error& err) const = 0;
};

// The backend of the driver name, or null.
const SqlDriver* FindSqlDriver(std::string_view name);
const SqlDriver& MySQLDriver();
const SqlDriver& SQLiteDriver();
// The database file an SQLite connection string names ("data/x.db", "file:x.db?mode=rwc"),
// empty for an in-memory database.
std::string SQLiteFileOf(std::string_view dsn);

// An error of the network under the database: the server could not be reached or the
// connection was lost.
class SqlNetError : public ostrel::ErrorBase {
 public:
  using ostrel::ErrorBase::ErrorBase;
};

// Whether the error is present and is not a network error (the server could not be reached,
// so nothing can be decided from it).
bool IsDBError(const ostrel::Error& err);

}  // namespace goutils::dbutils
