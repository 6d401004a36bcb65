// The MySQL backend on libmariadb: connection texts of key=value pairs, the text protocol,
// and the column kinds of the scanned cells.
#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <mutex>

#include "goutils/db-utils/sql_driver.h"
#include "ostrel/format.h"
#include "ostrel/urlescape.h"

namespace goutils::dbutils {
namespace {

// Connection settings, "host=h&port=3306&user=u&password=p&dbname=d", values URL-escaped.
struct MySQLSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string dbname;
  std::string socket;
  std::string charset = "utf8mb4";
  unsigned timeout_sec = 10;
};

ostrel::Result<MySQLSettings> ParseMySQLSettings(std::string_view dsn) {
  MySQLSettings s;
  std::size_t pos = 0;
  while (pos <= dsn.size()) {
    std::size_t amp = dsn.find('&', pos);
    if (amp == std::string_view::npos) amp = dsn.size();
    const std::string_view item = dsn.substr(pos, amp - pos);
    pos = amp + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    auto [key, kerr] = ostrel::QueryUnescape(item.substr(0, eq));
    auto [value, verr] = ostrel::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                            : item.substr(eq + 1));
    if (kerr || verr) return {{}, ostrel::Errorf("mysql: bad escape in setting %q", key)};
    if (key == "host") {
      s.host = value;
    } else if (key == "port" || key == "timeout") {
      unsigned n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return {{}, ostrel::Errorf("mysql: setting %s is no number: %q", key, value)};
      }
      (key == "port" ? s.port : s.timeout_sec) = n;
    } else if (key == "user") {
      s.user = value;
    } else if (key == "password") {
      s.password = value;
    } else if (key == "dbname") {
      s.dbname = value;
    } else if (key == "socket") {
      s.socket = value;
    } else if (key == "charset") {
      s.charset = value;
    } else {
      return {{}, ostrel::Errorf("mysql: unknown connection setting %q", key)};
    }
  }
  return {std::move(s), nullptr};
}

bool IsNetErrno(unsigned no) {
  return no == CR_CONNECTION_ERROR || no == CR_CONN_HOST_ERROR || no == CR_SERVER_GONE_ERROR ||
         no == CR_SERVER_LOST || no == CR_UNKNOWN_HOST;
}

class MySQLError : public ostrel::ErrorBase {
 public:
  MySQLError(unsigned no, std::string text) : ErrorBase(std::move(text)), no_(no) {}
  unsigned Number() const { return no_; }

 private:
  unsigned no_;
};

class MySQLNetError : public SqlNetError {
 public:
  MySQLNetError(unsigned no, std::string text) : SqlNetError(std::move(text)), no_(no) {}
  unsigned Number() const { return no_; }

 private:
  unsigned no_;
};

// "Error 1050 (42S01): Table 't' already exists"
ostrel::Error ErrorOf(MYSQL* my) {
  const unsigned no = mysql_errno(my);
  std::string text = ostrel::Sprintf("Error %d (%s): %s", no, mysql_sqlstate(my), mysql_error(my));
  if (IsNetErrno(no)) return std::make_shared<const MySQLNetError>(no, std::move(text));
  return std::make_shared<const MySQLError>(no, std::move(text));
}

enum class CellKind : std::uint8_t { Null, Int, Float32, Float64, Text, Bytes, Time };

constexpr unsigned kBinaryCharset = 63;

CellKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_NULL:
      return CellKind::Null;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return CellKind::Int;
    case MYSQL_TYPE_FLOAT:
      return CellKind::Float32;
    case MYSQL_TYPE_DOUBLE:
      return CellKind::Float64;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return CellKind::Time;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return CellKind::Bytes;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return f.charsetnr == kBinaryCharset ? CellKind::Bytes : CellKind::Text;
    default:  // DECIMAL, TIME, JSON, ENUM, SET
      return CellKind::Text;
  }
}

// Fixed digits; false when the text is not all digits.
bool Digits(std::string_view s, int& out) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "yyyy-MM-dd[ HH:mm:ss[.ffffff]]" in the local zone; the zero date gives the zero time.
bool ParseMySQLTime(std::string_view s, ostrel::Time& out) {
  int y, mo, d, h = 0, mi = 0, sec = 0, ns = 0;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !Digits(s.substr(0, 4), y) ||
      !Digits(s.substr(5, 2), mo) || !Digits(s.substr(8, 2), d)) {
    return false;
  }
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
        !Digits(s.substr(11, 2), h) || !Digits(s.substr(14, 2), mi) ||
        !Digits(s.substr(17, 2), sec)) {
      return false;
    }
    if (s.size() > 19) {
      const std::string_view frac = s.substr(20);
      if (s[19] != '.' || frac.empty() || frac.size() > 9 || !Digits(frac, ns)) return false;
      for (std::size_t i = frac.size(); i < 9; i++)
        ns *= 10;
    }
  }
  if (y == 0 && mo == 0 && d == 0) {
    out = ostrel::Time();
    return true;
  }
  out = ostrel::Time::Date(y, mo, d, h, mi, sec, ns, ostrel::Location::Local());
  return true;
}

class MySQLRows final : public DriverRows {
 public:
  MySQLRows(MYSQL* my, MYSQL_RES* res, bool* broken) : my_(my), res_(res), broken_(broken) {
    if (!res_) return;
    const unsigned n = mysql_num_fields(res_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    cols_.reserve(n);
    kinds_.reserve(n);
    unsigned_.reserve(n);
    for (unsigned i = 0; i < n; i++) {
      cols_.emplace_back(fields[i].name, fields[i].name_length);
      kinds_.push_back(KindOf(fields[i]));
      unsigned_.push_back((fields[i].flags & UNSIGNED_FLAG) != 0);
    }
  }
  ~MySQLRows() override {
    if (res_) mysql_free_result(res_);
    // Results after the first (a procedure's) must be read before the next statement.
    while (mysql_more_results(my_) && mysql_next_result(my_) == 0) {
      if (MYSQL_RES* more = mysql_use_result(my_)) mysql_free_result(more);
    }
  }

  const std::vector<std::string>& Columns() const override { return cols_; }

  bool Next() override {
    if (!res_ || done_) return false;
    row_ = mysql_fetch_row(res_);
    if (!row_) {
      done_ = true;
      if (const unsigned no = mysql_errno(my_); no != 0) {
        if (IsNetErrno(no)) *broken_ = true;
        err_ = ErrorOf(my_);
      }
      return false;
    }
    lengths_ = mysql_fetch_lengths(res_);
    return true;
  }

  ostrel::Error Err() const override { return err_; }

  bool HasRow() const override { return row_ != nullptr; }

  ostrel::Value Cell(std::size_t i) const override {
    if (!row_[i]) return ostrel::Value();
    const std::string_view text(row_[i], lengths_[i]);
    switch (kinds_[i]) {
      case CellKind::Null:
        return ostrel::Value();
      case CellKind::Int: {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p == text.data() + text.size()) return ostrel::Value::Int64(v);
        std::uint64_t u = 0;
        auto [pu, ecu] = std::from_chars(text.data(), text.data() + text.size(), u);
        if (unsigned_[i] && ecu == std::errc() && pu == text.data() + text.size()) {
          return ostrel::Value(u);
        }
        return ostrel::Value(text);
      }
      case CellKind::Float32: {
        float f = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
        if (ec == std::errc() && p == text.data() + text.size()) return ostrel::Value(f);
        return ostrel::Value(text);
      }
      case CellKind::Float64: {
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec == std::errc() && p == text.data() + text.size()) return ostrel::Value(d);
        return ostrel::Value(text);
      }
      case CellKind::Bytes:
        return ostrel::Value(ostrel::Bytes::Copy(text));
      case CellKind::Time: {
        ostrel::Time t;
        if (ParseMySQLTime(text, t)) return ostrel::Value(t);
        return ostrel::Value(text);
      }
      case CellKind::Text:
        break;
    }
    return ostrel::Value(text);
  }

 private:
  MYSQL* my_;
  MYSQL_RES* res_;
  bool* broken_;  // the connection's flag
  std::vector<std::string> cols_;
  std::vector<CellKind> kinds_;
  std::vector<bool> unsigned_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool done_ = false;
  ostrel::Error err_;
};

class MySQLConn final : public DriverConn {
 public:
  explicit MySQLConn(MYSQL* my) : my_(my) {}
  ~MySQLConn() override { mysql_close(my_); }

  ostrel::Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, bool buffered) override {
    if (ostrel::Error err = Run(sql)) return {nullptr, std::move(err)};
    MYSQL_RES* res = buffered ? mysql_store_result(my_) : mysql_use_result(my_);
    if (!res && mysql_field_count(my_) != 0) return {nullptr, Fail()};
    return {std::make_unique<MySQLRows>(my_, res, &broken_), nullptr};
  }

  ostrel::Result<std::int64_t> Exec(std::string_view sql) override {
    if (ostrel::Error err = Run(sql)) return {0, std::move(err)};
    std::int64_t affected = 0;
    do {
      if (MYSQL_RES* res = mysql_store_result(my_)) {
        mysql_free_result(res);
      } else if (mysql_field_count(my_) != 0) {
        return {0, Fail()};
      } else {
        affected += static_cast<std::int64_t>(mysql_affected_rows(my_));
      }
    } while (mysql_more_results(my_) && mysql_next_result(my_) == 0);
    return {affected, nullptr};
  }

  ostrel::Error Begin() override { return Run("START TRANSACTION"); }
  ostrel::Error Commit() override { return Run("COMMIT"); }
  ostrel::Error Rollback() override { return Run("ROLLBACK"); }
  ostrel::Error Ping() override { return mysql_ping(my_) == 0 ? nullptr : Fail(); }
  bool Broken() const override { return broken_; }

 private:
  ostrel::Error Run(std::string_view sql) {
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0) return Fail();
    return nullptr;
  }
  ostrel::Error Fail() {
    const unsigned no = mysql_errno(my_);
    if (IsNetErrno(no) || no == CR_COMMANDS_OUT_OF_SYNC) broken_ = true;
    return ErrorOf(my_);
  }

  MYSQL* my_;
  bool broken_ = false;
};

class MySQLDriverImpl final : public SqlDriver {
 public:
  std::string_view Dialect() const override { return "mysql"; }

  ostrel::Result<std::string> Prepare(std::string_view dsn) const override {
    auto [settings, err] = ParseMySQLSettings(dsn);
    if (err) return {{}, std::move(err)};
    return {std::string(dsn), nullptr};
  }

  ostrel::Result<std::unique_ptr<DriverConn>> Connect(const std::string& dsn) const override {
    auto [s, err] = ParseMySQLSettings(dsn);
    if (err) return {nullptr, std::move(err)};
    static std::once_flag init;
    std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* my = mysql_init(nullptr);
    if (!my) return {nullptr, ostrel::NewError("mysql: out of memory")};
    mysql_options(my, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
    mysql_options(my, MYSQL_OPT_CONNECT_TIMEOUT, &s.timeout_sec);
    const unsigned no_local_files = 0;
    mysql_options(my, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    if (!mysql_real_connect(my, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                            s.dbname.empty() ? nullptr : s.dbname.c_str(), s.port,
                            s.socket.empty() ? nullptr : s.socket.c_str(), CLIENT_MULTI_RESULTS)) {
      ostrel::Error e = ErrorOf(my);
      mysql_close(my);
      return {nullptr, std::move(e)};
    }
    return {std::make_unique<MySQLConn>(my), nullptr};
  }

  bool RetryOnNewConn(const ostrel::Error& err) const override {
    auto net = std::dynamic_pointer_cast<const MySQLNetError>(err);
    return net && net->Number() == CR_SERVER_GONE_ERROR;
  }
};

}  // namespace

const SqlDriver& MySQLDriver() {
  static const MySQLDriverImpl driver;
  return driver;
}

}  // namespace goutils::dbutils
