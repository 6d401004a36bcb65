// Data sources of the test engines, the per-run MariaDB database and the temporary folder.
// Without the MariaDB test server its cases skip, or fail when CI=true.
#include "goutils/db-utils/db_test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_db.h"
#include "ostrel/format.h"
#include "ostrel/urlescape.h"
#include "testutil/files.h"

namespace dbtest {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One database per test run, so runs sharing the server never meet.
std::string RunDBName() {
  return ostrel::Sprintf("pex_t%d", static_cast<int>(getpid()));
}

class DbTestCleanup : public testing::Environment {
 public:
  void TearDown() override {
    if (mysql_made) {
      auto [db, err] = goutils::dbutils::SqlDB::Open(
          "mysql", goutils::dbutils::ReplaceDBName(MySQLConnString(), Env("PEX_MYSQL_DB")));
      if (!err) (void)db->Exec("DROP DATABASE IF EXISTS " + RunDBName());
    }
    temp.reset();
  }
  bool mysql_made = false;
  std::unique_ptr<testutil::TempFolder> temp;
};

DbTestCleanup* const cleanup =
    static_cast<DbTestCleanup*>(testing::AddGlobalTestEnvironment(new DbTestCleanup));

std::string SetUpMySQL() {
  if (Env("PEX_MYSQL_ADDR").empty()) {
    return "no MariaDB test server (PEX_MYSQL_ADDR unset; run scripts/test or source "
           "scripts/test-servers)";
  }
  auto [db, err] = goutils::dbutils::SqlDB::Open(
      "mysql", goutils::dbutils::ReplaceDBName(MySQLConnString(), Env("PEX_MYSQL_DB")));
  if (!err)
    err = db->Exec("CREATE DATABASE IF NOT EXISTS " + RunDBName() + " CHARACTER SET utf8mb4").err;
  if (err) return "MariaDB test server unreachable: " + err->Error();
  cleanup->mysql_made = true;
  return "";
}

std::string SetUp(const Engine& e) {
  goutils::dbutils::dbconfig_item def;
  def.id = e.dsid;
  if (e.mysql) {
    if (std::string why = SetUpMySQL(); !why.empty()) return why;
    def.connstring = MySQLConnString();
    def.drivername = "mysql";
    def.field_prefix = "`";
    def.field_suffix = "`";
  } else {
    def.connstring = e.name == "sqlite_file" ? TempDir() + "/$dbname$.db" : ":memory:";
    def.drivername = "sqlite3";
  }
  if (ostrel::Error err = goutils::dbutils::RegisterDatasource(def)) return err->Error();
  return "";
}

}  // namespace

const std::vector<Engine>& Engines() {
  static const std::vector<Engine> engines = {
      {"mysql", "t_mysql", RunDBName(), "mysql", true},
      {"sqlite_file", "t_sqlite_file", "t", "sqlite", false},
      {"sqlite_mem", "t_sqlite_mem", "", "sqlite", false},
  };
  return engines;
}

bool InCI() {
  return Env("CI") == "true";
}

void PrintTo(const Engine& e, std::ostream* os) {
  *os << e.name;
}

std::string EngineName(const testing::TestParamInfo<Engine>& info) {
  return info.param.name;
}

std::string Unavailable(const Engine& e) {
  static std::mutex mu;
  static std::map<std::string, std::string> state;
  std::lock_guard lock(mu);
  auto it = state.find(e.name);
  if (it == state.end()) it = state.emplace(e.name, SetUp(e)).first;
  return it->second;
}

std::unique_ptr<goutils::dbutils::DBConn> Connect(const Engine& e) {
  auto res = goutils::dbutils::OpenDBConnExWithChangeDNA(e.dsid, e.dsid, e.dbname);
  EXPECT_EQ(res.err, nullptr) << ostrel::ErrText(res.err);
  if (res.err) return nullptr;
  auto conn = goutils::dbutils::NewDBConnWithDriverName(
      res.db, goutils::dbutils::GetDatasourceDriverName(e.dsid),
      goutils::dbutils::GetDatasourceDBType(e.dsid));
  conn->CloseDBFlag = 0;
  conn->ConfigChangeDNA(&res.item->changDNA);
  return conn;
}

void MustExec(goutils::dbutils::DBConn& conn, const std::string& sql) {
  auto res = conn.Exec(sql);
  ASSERT_EQ(res.err, nullptr) << sql << ": " << ostrel::ErrText(res.err);
}

std::vector<goutils::dbutils::SqlRow> MustRows(goutils::dbutils::DBConn& conn,
                                               const std::string& sql) {
  std::vector<goutils::dbutils::SqlRow> out;
  auto [rows, err] = conn.Query(sql);
  EXPECT_EQ(err, nullptr) << sql << ": " << ostrel::ErrText(err);
  if (err) return out;
  while (rows.Next()) {
    auto [row, serr] = goutils::dbutils::GetRowValues(rows);
    EXPECT_EQ(serr, nullptr) << ostrel::ErrText(serr);
    out.push_back(std::move(row));
  }
  EXPECT_EQ(rows.Err(), nullptr) << sql << ": " << ostrel::ErrText(rows.Err());
  return out;
}

std::string TempDir() {
  static std::once_flag once;
  std::call_once(once, [] { cleanup->temp = std::make_unique<testutil::TempFolder>("pexdb"); });
  return cleanup->temp->Dir().string();
}

std::string MySQLConnString() {
  const std::string addr = Env("PEX_MYSQL_ADDR");
  const std::size_t colon = addr.rfind(':');
  return ostrel::Sprintf("host=%s&port=%s&user=%s&password=%s&dbname=$dbname$",
                         addr.substr(0, colon), addr.substr(colon + 1),
                         ostrel::QueryEscape(Env("PEX_MYSQL_USER")),
                         ostrel::QueryEscape(Env("PEX_MYSQL_PASS")));
}

}  // namespace dbtest
