// The connection pool of a database handle, its transactions and result sets.
// Connections go back to the pool when their lease ends, broken ones are closed.
#include "goutils/db-utils/sql_db.h"

#include "goutils/db-utils/sql_driver.h"
#include "goutils/db-utils/sql_value.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"

namespace goutils::dbutils {

struct SqlPool {
  const SqlDriver* driver = nullptr;
  std::string dsn;
  mutable ostrel::Mutex mu;
  std::vector<std::unique_ptr<DriverConn>> idle PEX_GUARDED_BY(mu);
  int open PEX_GUARDED_BY(mu) = 0;
  bool closed PEX_GUARDED_BY(mu) = false;
};

namespace {
void ReleaseConn(SqlPool& pool, std::unique_ptr<DriverConn> conn);
}  // namespace

// A connection taken from a pool; it goes back when the lease is destroyed.
struct ConnLease {
  std::shared_ptr<SqlPool> pool;
  std::unique_ptr<DriverConn> conn;
  ~ConnLease() {
    if (conn) ReleaseConn(*pool, std::move(conn));
  }
};

namespace {

const ostrel::Error& ErrDBClosed() {
  static const ostrel::Error err = ostrel::NewError("sql: database is closed");
  return err;
}

const ostrel::Error& ErrTxDone() {
  static const ostrel::Error err =
      ostrel::NewError("sql: transaction has already been committed or rolled back");
  return err;
}

const ostrel::Error& ErrRowsClosed() {
  static const ostrel::Error err = ostrel::NewError("sql: Rows are closed");
  return err;
}

// Gives the connection back to its pool, or closes it (outside the pool's lock).
void ReleaseConn(SqlPool& pool, std::unique_ptr<DriverConn> conn) {
  {
    ostrel::MutexLock lock(pool.mu);
    if (!pool.closed && !conn->Broken() &&
        pool.idle.size() < static_cast<std::size_t>(SqlDB::kMaxIdleConns)) {
      pool.idle.push_back(std::move(conn));
      return;
    }
    pool.open--;
  }
  conn.reset();
}

void DropIdleConns(SqlPool& pool) {
  std::vector<std::unique_ptr<DriverConn>> gone;
  {
    ostrel::MutexLock lock(pool.mu);
    gone.swap(pool.idle);
    pool.open -= static_cast<int>(gone.size());
  }
}

struct Acquired {
  std::shared_ptr<ConnLease> lease;
  bool reused = false;
  ostrel::Error err;
};

Acquired AcquireConn(const std::shared_ptr<SqlPool>& pool, bool fresh) {
  auto lease = std::make_shared<ConnLease>();
  lease->pool = pool;
  {
    ostrel::MutexLock lock(pool->mu);
    if (pool->closed) return {nullptr, false, ErrDBClosed()};
    if (!fresh && !pool->idle.empty()) {
      lease->conn = std::move(pool->idle.back());
      pool->idle.pop_back();
      return {std::move(lease), true, nullptr};
    }
    pool->open++;
  }
  auto [conn, err] = pool->driver->Connect(pool->dsn);
  if (err) {
    ostrel::MutexLock lock(pool->mu);
    pool->open--;
    return {nullptr, false, std::move(err)};
  }
  lease->conn = std::move(conn);
  return {std::move(lease), false, nullptr};
}

ostrel::Result<std::string> ArgsText(std::string_view sql, const ostrel::Args& args,
                                     const SqlPool& pool) {
  if (args.empty()) return {std::string(sql), nullptr};
  return InterpolateArgs(sql, args, pool.driver->Dialect());
}

}  // namespace

struct SqlTxState {
  std::shared_ptr<ConnLease> lease;
  bool done = false;
  ~SqlTxState() {
    // A transaction nobody ended must not reach the next user of the connection.
    if (!done) (void)lease->conn->Rollback();
  }
};

SqlRows::SqlRows() = default;
SqlRows::SqlRows(SqlRows&&) noexcept = default;
SqlRows& SqlRows::operator=(SqlRows&&) noexcept = default;
SqlRows::~SqlRows() = default;

SqlRows::SqlRows(std::shared_ptr<void> hold, std::unique_ptr<DriverRows> rows)
    : hold_(std::move(hold)), rows_(std::move(rows)) {}

bool SqlRows::Next() {
  return rows_ && rows_->Next();
}

ostrel::Error SqlRows::Err() const {
  return rows_ ? rows_->Err() : nullptr;
}

ostrel::Result<std::vector<std::string>> SqlRows::Columns() const {
  if (!rows_) return {{}, ErrRowsClosed()};
  return {rows_->Columns(), nullptr};
}

std::size_t SqlRows::ColumnCount() const {
  return rows_ ? rows_->Columns().size() : 0;
}

ostrel::Error SqlRows::Scan(std::span<ostrel::Value> dest) {
  if (!rows_) return ErrRowsClosed();
  if (dest.size() != rows_->Columns().size()) {
    return ostrel::Errorf("sql: expected %d destination arguments in Scan, not %d",
                          rows_->Columns().size(), dest.size());
  }
  if (!rows_->HasRow()) return ostrel::NewError("sql: Scan called without calling Next");
  for (std::size_t i = 0; i < dest.size(); i++)
    dest[i] = rows_->Cell(i);
  return nullptr;
}

ostrel::Error SqlRows::ScanRow(std::vector<SqlValue>& row) {
  if (!rows_) return ErrRowsClosed();
  if (!rows_->HasRow()) return ostrel::NewError("sql: Scan called without calling Next");
  const std::size_t n = rows_->Columns().size();
  row.clear();
  row.reserve(n);
  for (std::size_t i = 0; i < n; i++)
    row.push_back(SqlValue{rows_->Cell(i)});
  return nullptr;
}

ostrel::Error SqlRows::Close() {
  rows_.reset();
  hold_.reset();
  return nullptr;
}

SqlTx::~SqlTx() = default;

ostrel::Result<SqlRows> SqlTx::Query(std::string_view sql, const ostrel::Args& args) {
  if (!state_) return {SqlRows(), ErrTxDone()};
  auto [text, terr] = ArgsText(sql, args, *state_->lease->pool);
  if (terr) return {SqlRows(), std::move(terr)};
  auto [rows, err] = state_->lease->conn->Query(text, true);
  if (err) return {SqlRows(), std::move(err)};
  return {SqlRows(state_, std::move(rows)), nullptr};
}

ostrel::Result<SqlResult> SqlTx::Exec(std::string_view sql, const ostrel::Args& args) {
  if (!state_) return {{}, ErrTxDone()};
  auto [text, terr] = ArgsText(sql, args, *state_->lease->pool);
  if (terr) return {{}, std::move(terr)};
  auto [n, err] = state_->lease->conn->Exec(text);
  return {SqlResult{n}, std::move(err)};
}

ostrel::Error SqlTx::Commit() {
  if (!state_) return ErrTxDone();
  ostrel::Error err = state_->lease->conn->Commit();
  // A refused commit may leave the transaction open (SQLite keeps it): the state's end rolls
  // it back.
  state_->done = err == nullptr;
  state_.reset();
  return err;
}

ostrel::Error SqlTx::Rollback() {
  if (!state_) return ErrTxDone();
  state_->done = true;
  ostrel::Error err = state_->lease->conn->Rollback();
  state_.reset();
  return err;
}

ostrel::Result<std::shared_ptr<SqlDB>> SqlDB::Open(std::string_view driver, std::string_view dsn) {
  const SqlDriver* d = FindSqlDriver(driver);
  if (!d) return {nullptr, ostrel::Errorf("sql: unknown driver %q", driver)};
  auto [prepared, err] = d->Prepare(dsn);
  if (err) return {nullptr, std::move(err)};
  auto pool = std::make_shared<SqlPool>();
  pool->driver = d;
  pool->dsn = std::move(prepared);
  return {std::shared_ptr<SqlDB>(new SqlDB(std::string(driver), std::move(pool))), nullptr};
}

SqlDB::~SqlDB() {
  (void)Close();  // closing idle connections reports nothing worth keeping
}

template <class F>
auto SqlDB::WithConn(F&& fn) -> decltype(fn(nullptr)) {
  for (int attempt = 0;; attempt++) {
    Acquired a = AcquireConn(pool_, attempt > 0);
    if (a.err) return {{}, std::move(a.err)};
    auto res = fn(a.lease);
    if (res.err && a.reused && attempt == 0 && pool_->driver->RetryOnNewConn(res.err)) {
      // The server dropped the pooled connections; the others are likely stale too.
      DropIdleConns(*pool_);
      continue;
    }
    return res;
  }
}

ostrel::Result<SqlRows> SqlDB::Query(std::string_view sql, const ostrel::Args& args) {
  auto text = ArgsText(sql, args, *pool_);
  if (text.err) return {SqlRows(), std::move(text.err)};
  return WithConn([&](const std::shared_ptr<ConnLease>& lease) -> ostrel::Result<SqlRows> {
    auto [rows, err] = lease->conn->Query(text.value, false);
    if (err) return {SqlRows(), std::move(err)};
    return {SqlRows(lease, std::move(rows)), nullptr};
  });
}

ostrel::Result<SqlResult> SqlDB::Exec(std::string_view sql, const ostrel::Args& args) {
  auto text = ArgsText(sql, args, *pool_);
  if (text.err) return {{}, std::move(text.err)};
  return WithConn([&](const std::shared_ptr<ConnLease>& lease) -> ostrel::Result<SqlResult> {
    auto [n, err] = lease->conn->Exec(text.value);
    return {SqlResult{n}, std::move(err)};
  });
}

ostrel::Result<std::unique_ptr<SqlTx>> SqlDB::Begin() {
  return WithConn(
      [&](const std::shared_ptr<ConnLease>& lease) -> ostrel::Result<std::unique_ptr<SqlTx>> {
        if (ostrel::Error err = lease->conn->Begin()) return {nullptr, std::move(err)};
        auto state = std::make_shared<SqlTxState>();
        state->lease = lease;
        return {std::unique_ptr<SqlTx>(new SqlTx(std::move(state))), nullptr};
      });
}

ostrel::Error SqlDB::Ping() {
  auto res = WithConn([&](const std::shared_ptr<ConnLease>& lease) -> ostrel::Result<bool> {
    return {true, lease->conn->Ping()};
  });
  return res.err;
}

ostrel::Error SqlDB::Close() {
  {
    ostrel::MutexLock lock(pool_->mu);
    pool_->closed = true;
  }
  DropIdleConns(*pool_);
  return nullptr;
}

std::string_view SqlDB::Dialect() const {
  return pool_->driver->Dialect();
}

int SqlDB::OpenConnections() const {
  ostrel::MutexLock lock(pool_->mu);
  return pool_->open;
}

int SqlDB::IdleConnections() const {
  ostrel::MutexLock lock(pool_->mu);
  return static_cast<int>(pool_->idle.size());
}

}  // namespace goutils::dbutils
