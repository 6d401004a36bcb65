// The SQLite backend: files in WAL mode with a busy time-out, shared in-memory databases,
// and cells by storage class (texts of DATE and TIME columns read as times).
#include <sqlite3.h>

#include <atomic>
#include <cctype>

#include "goutils/db-utils/sql_driver.h"
#include "goutils/utils/trystrtotime.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"

namespace goutils::dbutils {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kMemdbPrefix = "file:/pexmem-";

ostrel::Error ErrorOf(sqlite3* db) {
  return ostrel::NewError(sqlite3_errmsg(db));
}

// Blanks and semicolons only: the text held one statement.
bool OnlyBlanks(const char* tail, const char* end) {
  for (; tail < end; tail++) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  }
  return true;
}

bool DeclaresTime(const char* decl) {
  if (!decl) return false;
  std::string up(decl);
  for (char& c : up)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up.find("DATE") != std::string::npos || up.find("TIME") != std::string::npos;
}

// The time a text of a DATE or TIME column holds, or false.
bool TextTime(std::string_view text, ostrel::Time& out) {
  const ostrel::Time a = ostrel::Time::Unix(1, 1, ostrel::Location::UTC());
  const ostrel::Time b = ostrel::Time::Unix(2, 2, ostrel::Location::UTC());
  ostrel::Time t = goutils::utils::TryStrToTime(text, nullptr, a);
  if (t == a) {
    t = goutils::utils::TryStrToTime(text, nullptr, b);
    if (t == b) return false;
  }
  out = t;
  return true;
}

class SQLiteRows final : public DriverRows {
 public:
  SQLiteRows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
    if (!stmt_) return;
    const int n = sqlite3_column_count(stmt_);
    cols_.reserve(n);
    for (int i = 0; i < n; i++) {
      const char* name = sqlite3_column_name(stmt_, i);
      cols_.emplace_back(name ? name : "");
      timeCols_.push_back(DeclaresTime(sqlite3_column_decltype(stmt_, i)));
    }
  }
  ~SQLiteRows() override { sqlite3_finalize(stmt_); }

  // Runs the statement up to its first row, so that its errors come with the query.
  ostrel::Error Start() {
    Step();
    pending_ = true;
    return err_;
  }

  const std::vector<std::string>& Columns() const override { return cols_; }

  bool Next() override {
    if (pending_) {
      pending_ = false;
    } else if (has_row_) {
      Step();
    }
    return has_row_;
  }

  ostrel::Error Err() const override { return err_; }

  bool HasRow() const override { return has_row_ && !pending_; }

  ostrel::Value Cell(std::size_t col) const override {
    const int i = static_cast<int>(col);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        return ostrel::Value::Int64(sqlite3_column_int64(stmt_, i));
      case SQLITE_FLOAT:
        return ostrel::Value(sqlite3_column_double(stmt_, i));
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        return ostrel::Value(ostrel::Bytes::Copy(
            std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))));
      }
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        ostrel::Time t;
        if (timeCols_[col] && TextTime(text, t)) return ostrel::Value(t);
        return ostrel::Value(text);
      }
      default:
        return ostrel::Value();
    }
  }

 private:
  void Step() {
    has_row_ = false;
    if (!stmt_) return;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      has_row_ = true;
    } else if (rc != SQLITE_DONE) {
      err_ = ErrorOf(db_);
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::vector<std::string> cols_;
  std::vector<bool> timeCols_;
  bool has_row_ = false;
  bool pending_ = false;
  ostrel::Error err_;
};

class SQLiteConn final : public DriverConn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  ostrel::Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, bool) override {
    auto [stmt, err] = Prepare(sql);
    if (err) return {nullptr, std::move(err)};
    auto rows = std::make_unique<SQLiteRows>(db_, stmt);
    if (ostrel::Error e = rows->Start()) return {nullptr, std::move(e)};
    return {std::move(rows), nullptr};
  }

  ostrel::Result<std::int64_t> Exec(std::string_view sql) override {
    auto [stmt, err] = Prepare(sql);
    if (err) return {0, std::move(err)};
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE across other
    // statements; the difference of the totals is this statement's own.
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    ostrel::Error failed = rc == SQLITE_DONE ? nullptr : ErrorOf(db_);
    sqlite3_finalize(stmt);
    if (failed) return {0, std::move(failed)};
    return {static_cast<std::int64_t>(sqlite3_total_changes64(db_) - before), nullptr};
  }

  ostrel::Error Begin() override { return Run("BEGIN IMMEDIATE"); }
  ostrel::Error Commit() override { return Run("COMMIT"); }
  ostrel::Error Rollback() override { return Run("ROLLBACK"); }
  ostrel::Error Ping() override { return nullptr; }
  bool Broken() const override { return false; }

 private:
  ostrel::Result<sqlite3_stmt*> Prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) !=
        SQLITE_OK) {
      return {nullptr, ErrorOf(db_)};
    }
    if (tail && !OnlyBlanks(tail, sql.data() + sql.size())) {
      sqlite3_finalize(stmt);
      return {nullptr, ostrel::NewError("sqlite: one statement per call")};
    }
    // As MySQL answers an empty text ("Query was empty"), rather than doing nothing silently.
    if (!stmt) return {nullptr, ostrel::NewError("sqlite: the text holds no statement")};
    return {stmt, nullptr};
  }

  ostrel::Error Run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return ErrorOf(db_);
    return nullptr;
  }

  sqlite3* db_;
};

class SQLiteDriverImpl final : public SqlDriver {
 public:
  std::string_view Dialect() const override { return "sqlite"; }

  ostrel::Result<std::string> Prepare(std::string_view dsn) const override {
    if (dsn.empty()) return {{}, ostrel::NewError("sqlite: no database file named")};
    // Each connection of ":memory:" would see a database of its own: the pool's
    // connections share one in-memory database instead, named per handle.
    if (dsn == ":memory:") {
      static std::atomic<std::uint64_t> next{0};
      return {ostrel::Sprintf("%s%d?vfs=memdb", kMemdbPrefix, ++next), nullptr};
    }
    return {std::string(dsn), nullptr};
  }

  ostrel::Result<std::unique_ptr<DriverConn>> Connect(const std::string& dsn) const override {
    const bool uri = dsn.starts_with("file:");
    ostrel::RegisterHostPath(SQLiteFileOf(dsn), ostrel::HostPathKind::kDatabase);
    if (!uri) {
      if (ostrel::Error err = ostrel::ForceCreateFilePath(dsn)) return {nullptr, std::move(err)};
    }
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(dsn.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      ostrel::Error err = db ? ErrorOf(db) : ostrel::NewError("sqlite: out of memory");
      sqlite3_close_v2(db);
      return {nullptr, std::move(err)};
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (dsn.find("vfs=memdb") == std::string::npos &&
        dsn.find("mode=memory") == std::string::npos &&
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ostrel::Error err = ErrorOf(db);
      sqlite3_close_v2(db);
      return {nullptr, std::move(err)};
    }
    return {std::make_unique<SQLiteConn>(db), nullptr};
  }

  bool RetryOnNewConn(const ostrel::Error&) const override { return false; }

  std::string FileOf(std::string_view dsn) const override { return SQLiteFileOf(dsn); }
};

}  // namespace

std::string SQLiteFileOf(std::string_view dsn) {
  const std::size_t query = dsn.find('?');
  if (query != std::string_view::npos) {
    const std::string_view params = dsn.substr(query);
    if (params.find("vfs=memdb") != std::string_view::npos ||
        params.find("mode=memory") != std::string_view::npos) {
      return {};
    }
    dsn = dsn.substr(0, query);
  }
  if (dsn.starts_with("file:")) {
    dsn.remove_prefix(5);
    // "file://host/path": the authority is the local machine.
    if (dsn.starts_with("//")) dsn = dsn.substr(std::min(dsn.find('/', 2), dsn.size()));
  }
  if (dsn.empty() || dsn == ":memory:") return {};
  return std::string(dsn);
}

const SqlDriver& SQLiteDriver() {
  static const SQLiteDriverImpl driver;
  return driver;
}

}  // namespace goutils::dbutils
