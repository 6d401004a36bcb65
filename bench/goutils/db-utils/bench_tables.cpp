// Filling the benchmark tables once per run and timing the native clients.
// The tables are filled with multi-row INSERTs; the clients' output goes to /dev/null.
#include "goutils/db-utils/bench_tables.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_db.h"
#include "ostrel/format.h"
#include "ostrel/urlescape.h"

namespace dbbench {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string RowsSQL(int from, int to) {
  std::string sql = "INSERT INTO bench (id, name, city, score, qty, ctime, flag, payload) VALUES";
  for (int i = from; i < to; i++) {
    if (i > from) sql += ',';
    sql += ostrel::Sprintf(
        "(%d,'name-%d','城市%d',%f,%d,'2024-10-%02d %02d:%02d:%02d',%d,X'%08X%08X')", i, i, i % 97,
        i * 1.25, i * 7, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 2, i, i * 31);
  }
  return sql;
}

std::string Fill(const std::shared_ptr<goutils::dbutils::SqlDB>& db, bool mysql) {
  const std::string payload = mysql ? "varbinary(16)" : "blob";
  for (const std::string& sql :
       {std::string("DROP TABLE IF EXISTS bench"),
        "CREATE TABLE bench (id int primary key, name varchar(32), city varchar(32), score "
        "double, qty int, ctime datetime, flag tinyint, payload " +
            payload + ")"}) {
    if (auto res = db->Exec(sql); res.err) return res.err->Error();
  }
  for (int i = 0; i < kRows; i += 1000) {
    if (auto res = db->Exec(RowsSQL(i, i + 1000)); res.err) return res.err->Error();
  }
  return "";
}

BenchDB MakeMySQL() {
  BenchDB b{"mysql",
            "bench_mysql",
            ostrel::Sprintf("pex_bench%d", static_cast<int>(getpid())),
            "mysql",
            "",
            ""};
  const std::string addr = Env("PEX_MYSQL_ADDR");
  if (addr.empty()) {
    b.why = "no MariaDB (source scripts/test-servers and start_test_servers first)";
    return b;
  }
  const std::string host = addr.substr(0, addr.rfind(':'));
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string conn = ostrel::Sprintf("host=%s&port=%s&user=%s&password=%s&dbname=$dbname$",
                                           host, port, ostrel::QueryEscape(Env("PEX_MYSQL_USER")),
                                           ostrel::QueryEscape(Env("PEX_MYSQL_PASS")));
  auto [admin, err] = goutils::dbutils::SqlDB::Open(
      "mysql", goutils::dbutils::ReplaceDBName(conn, Env("PEX_MYSQL_DB")));
  if (!err)
    err = admin->Exec("CREATE DATABASE IF NOT EXISTS " + b.dbname + " CHARACTER SET utf8mb4").err;
  if (!err) err = goutils::dbutils::RegisterDatasource({b.dsid, conn, "mysql", "", "`", "`"});
  if (err) {
    b.why = err->Error();
    return b;
  }
  auto opened = goutils::dbutils::OpenDBConnExWithChangeDNA(b.dsid, b.dsid, b.dbname);
  b.why = opened.err ? opened.err->Error() : Fill(opened.db, true);
  b.client = ostrel::Sprintf("mariadb --no-defaults --batch -h%s -P%s -u%s -p%s %s", host, port,
                             Env("PEX_MYSQL_USER"), Env("PEX_MYSQL_PASS"), b.dbname);
  std::atexit([] {
    auto res = goutils::dbutils::OpenDBConnExWithChangeDNA("bench_mysql", "bench_mysql",
                                                           MySQLBench().dbname);
    if (!res.err) (void)res.db->Exec("DROP DATABASE IF EXISTS " + MySQLBench().dbname);
  });
  return b;
}

BenchDB MakeSQLite() {
  const std::string dir =
      ostrel::Sprintf("%s/pexbench-%d", std::filesystem::temp_directory_path().string(),
                      static_cast<int>(getpid()));
  BenchDB b{"sqlite", "bench_sqlite", "bench", "sqlite", "", ""};
  if (ostrel::Error err = goutils::dbutils::RegisterDatasource(
          {b.dsid, dir + "/$dbname$.db", "sqlite3", "", "", ""})) {
    b.why = err->Error();
    return b;
  }
  auto opened = goutils::dbutils::OpenDBConnExWithChangeDNA(b.dsid, b.dsid, b.dbname);
  b.why = opened.err ? opened.err->Error() : Fill(opened.db, false);
  b.client = "sqlite3 " + dir + "/bench.db";
  static std::string remove = dir;
  std::atexit([] { std::filesystem::remove_all(remove); });
  return b;
}

}  // namespace

const BenchDB& MySQLBench() {
  static const BenchDB b = MakeMySQL();
  return b;
}

const BenchDB& SQLiteBench() {
  static const BenchDB b = MakeSQLite();
  return b;
}

std::string ClientQuery(const BenchDB& db, std::string_view sql) {
  return db.client + (db.name == "mysql" ? " -e \"" : " \"") + std::string(sql) + "\"";
}

const BenchDB& EngineOf(const benchmark::State& state) {
  return state.range(0) == 0 ? MySQLBench() : SQLiteBench();
}

double RunClient(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system((command + " >/dev/null").c_str());
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) std::fprintf(stderr, "client failed (%d): %s\n", rc, command.c_str());
  return secs;
}

bool Ready(benchmark::State& state, const BenchDB& db) {
  if (!db.why.empty()) {
    state.SkipWithError(db.why.c_str());
    return false;
  }
  return true;
}

}  // namespace dbbench
