// Table backup and restore on the real engines: the exact bytes of the format, the restore's
// blocks, columns, long lines and failures, and a table carried from MariaDB to SQLite and
// back.
#include <gtest/gtest.h>

#include <sstream>

#include "MyProj/PrjDBUtils/dao_backup.h"
#include "MyProj/PrjDBUtils/dao_test_util.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/io.h"

namespace myproj::prjdbutils {
namespace {

using ostrel::Value;

std::string Backup(DAOHelper& h, std::string_view table, std::string_view keys) {
  std::ostringstream out;
  EXPECT_EQ(h.BackupTable(out, table, keys), nullptr);
  return out.str();
}

ostrel::Result<std::int64_t> Restore(DAOHelper& h, std::string text,
                                     const DAOHelper::RestoreColumnsFunc& cols = nullptr,
                                     const DAOHelper::RestoreErrorFunc& errs = nullptr) {
  ostrel::StringReader in(std::move(text));
  return h.RestoreTable(in, cols, errs);
}

class WarningCounter : public goutils::utils::ILogger {
 public:
  void Close() override {}
  void Log(const goutils::utils::LogCall& call) override {
    if (call.level == goutils::utils::kLogWarn) warnings++;
  }
  int warnings = 0;
};

class DaoBackupTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    helper_ = std::make_unique<daotest::Helper>(GetParam());
    ASSERT_NE(H().Conn(), nullptr);
    for (const char* t : {"bk", "bk_empty", "rs", "rs2"}) {
      dbtest::MustExec(*H().Conn(), std::string("DROP TABLE IF EXISTS ") + t);
    }
    dbtest::MustExec(*H().Conn(), "CREATE TABLE bk (ID int primary key, Name varchar(40))");
    dbtest::MustExec(*H().Conn(), "CREATE TABLE bk_empty (ID int)");
    dbtest::MustExec(*H().Conn(),
                     "CREATE TABLE rs (id int primary key, name text, note varchar(10))");
    dbtest::MustExec(*H().Conn(), "CREATE TABLE rs2 (id int primary key, name text)");
  }
  DAOHelper& H() { return helper_->h; }
  std::int64_t Count(const char* table) {
    return H().Conn()->GetFirstValAsInt64(-1, std::string("select count(*) from ") + table);
  }
  std::unique_ptr<daotest::Helper> helper_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DaoBackupTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DaoBackupTest, ExactBytes) {
  dbtest::MustExec(*H().Conn(), "INSERT INTO bk VALUES(1, 'x')");
  dbtest::MustExec(*H().Conn(), ostrel::Sprintf("INSERT INTO bk VALUES(2, %s)",
                                                goutils::dbutils::ToSQLValEx(Value("q\"\\\n\x01"),
                                                                             GetParam().dialect)));
  EXPECT_EQ(Backup(H(), "bk", "ID"),
            "bk,id\r\nid,name\r\n[1,\"x\"]\r\n[2,\"q\\\"\\\\\\n\\u0001\"]\r\n\r\n");
  EXPECT_EQ(Backup(H(), "bk_empty", "ID"), "\r\n");
  auto r = Restore(H(), "\r\n");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.err, nullptr);
  std::ostringstream out;
  EXPECT_NE(H().BackupTable(out, "nowhere", ""), nullptr);
  EXPECT_EQ(out.str(), "\r\n");  // the closing line also after a failed read
}

TEST_P(DaoBackupTest, CellsByKind) {
  dbtest::MustExec(*H().Conn(), "DROP TABLE IF EXISTS bkk");
  dbtest::MustExec(*H().Conn(),
                   "CREATE TABLE bkk (f double, g double, t datetime(3), u datetime(3), n int" +
                       std::string(GetParam().mysql ? ", b bit(1))" : ", b blob)"));
  dbtest::MustExec(*H().Conn(),
                   std::string("INSERT INTO bkk VALUES(2.5, 1e-7, '2024-10-24 12:00:00', "
                               "'2024-10-24 16:43:45.5', NULL, ") +
                       (GetParam().mysql ? "1)" : "X'01')"));
  EXPECT_EQ(Backup(H(), "bkk", ""),
            "bkk,\r\nf,g,t,u,n,b\r\n[2.500000,1e-07,\"2024-10-24 12:00:00\",\"2024-10-24 "
            "16:43:45.5\",null,true]\r\n\r\n");
}

TEST_P(DaoBackupTest, RestoreBlocksAndColumns) {
  const std::string long_name(5000, 'L');
  const std::string text =
      "rs,id\r\n"
      "id,name,missing\r\n"
      "[1,\"one\",\"gone\"]\r\n"
      "[2,\"" +
      long_name +
      "\",null]\r\n"
      "\r\n"
      "rs2\r\n"
      "id,name\r\n"
      "[1,\"$now$\"]\r\n"
      "not json\r\n"
      "[2,\"b\"]\r\n"
      "[2,\"b2\"]\r\n"  // upserted with the first block's keys
      "\r\n";
  std::vector<std::vector<std::string>> seen_cols;
  auto r = Restore(H(), text, [&](DAOHelper& h, std::vector<std::string>& cols) {
    EXPECT_EQ(&h, &H());
    seen_cols.push_back(cols);
    return true;
  });
  EXPECT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.value, 5);
  EXPECT_EQ(seen_cols[0], (std::vector<std::string>{"id", "name", ""}));
  EXPECT_EQ(H().Updatetable, "rs2");
  EXPECT_EQ(H().Keyfields, "id");
  EXPECT_EQ(H().Conn()->GetFirstValAsStr("", "select name from rs where id=2"), long_name);
  EXPECT_EQ(H().Conn()->GetFirstValAsStr("", "select name from rs2 where id=1"), "$now$");
  EXPECT_EQ(H().Conn()->GetFirstValAsStr("", "select name from rs2 where id=2"), "b2");
  EXPECT_EQ(Count("rs2"), 2);
}

TEST_P(DaoBackupTest, RestoreFailuresAndStops) {
  std::vector<std::string> errors;
  const std::string text = "rs\r\nid,name\r\n[1,\"a\"]\r\n[1,\"dup\"]\r\nbad\r\n[3,\"c\"]\r\n\r\n";
  H().Keyfields.clear();
  auto r = Restore(H(), text, nullptr, [&](std::string_view what, const ostrel::Error&) {
    errors.emplace_back(what);
    return true;
  });
  EXPECT_EQ(r.value, 2);
  EXPECT_NE(r.err, nullptr);  // the failed insert
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "INSERT INTO rs (id,name) VALUES(1,'dup')");
  EXPECT_EQ(errors[1], "bad");

  auto stopped = Restore(H(), "rs2\r\nid,name\r\n[7,\"x\"]\r\n\r\n",
                         [](DAOHelper&, std::vector<std::string>&) { return false; });
  EXPECT_EQ(stopped.value, 0);
  EXPECT_EQ(stopped.err, nullptr);
  EXPECT_EQ(Count("rs2"), 0);

  // A header whose table is no name stops its block before any SQL.
  helper_->sql.clear();
  errors.clear();
  auto injected = Restore(H(), "rs2 where 1=1; drop table rs,id\r\nid\r\n[8]\r\n\r\n", nullptr,
                          [&](std::string_view what, const ostrel::Error& e) {
                            errors.push_back(std::string(what) + " | " + e->Error());
                            return true;
                          });
  EXPECT_EQ(injected.value, 0);
  EXPECT_NE(injected.err, nullptr);
  EXPECT_TRUE(helper_->sql.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "rs2 where 1=1; drop table rs,id | 非法的表名或主键:rs2 where 1=1; drop table rs,id");
  EXPECT_EQ(Count("rs"), 2);
}

TEST_P(DaoBackupTest, TextThatIsNoUTF8IsWarnedOncePerColumn) {
  auto counter = std::make_shared<WarningCounter>();
  goutils::utils::SetLogger(counter);
  dbtest::MustExec(*H().Conn(), "DROP TABLE IF EXISTS bkb");
  dbtest::MustExec(*H().Conn(),
                   std::string("CREATE TABLE bkb (a ") +
                       (GetParam().mysql ? "varbinary(4), b varbinary(4))" : "blob, b blob)"));
  dbtest::MustExec(*H().Conn(), "INSERT INTO bkb VALUES(X'FF', X'41'), (X'FE', X'42')");
  EXPECT_EQ(Backup(H(), "bkb", ""),
            "bkb,\r\na,b\r\n[\"\xEF\xBF\xBD\",\"A\"]\r\n[\"\xEF\xBF\xBD\",\"B\"]\r\n\r\n");
  goutils::utils::SetLogger(nullptr);
  EXPECT_EQ(counter->warnings, 1);
}

// Carried from MariaDB into SQLite and back, the table backs up to the same text.
TEST(DaoBackupAcrossTest, MariaDBToSQLiteAndBack) {
  const dbtest::Engine& my = dbtest::Engines()[0];
  const dbtest::Engine& lite = dbtest::Engines()[1];
  PEX_REQUIRE_ENGINE(my);
  PEX_REQUIRE_ENGINE(lite);
  daotest::Helper m(my);
  daotest::Helper s(lite);
  for (DBConn* c : {m.h.Conn(), s.h.Conn()})
    dbtest::MustExec(*c, "DROP TABLE IF EXISTS carry");
  dbtest::MustExec(*m.h.Conn(),
                   "CREATE TABLE carry (id int primary key, name varchar(20), score double, "
                   "ctime datetime(3), raw varbinary(8), note text)");
  dbtest::MustExec(*s.h.Conn(),
                   "CREATE TABLE carry (id int primary key, name text, score real, ctime "
                   "datetime, raw blob, note text)");
  dbtest::MustExec(*m.h.Conn(),
                   "INSERT INTO carry VALUES(1, 'it''s', 1e-7, '2024-10-24 16:43:45.5', 'abc', "
                   "NULL), (2, '中文', -2.5, '2024-10-24 16:43:45', X'FF00', 'a\\\\b\"')");
  const std::string from_mysql = Backup(m.h, "carry", "id");
  EXPECT_EQ(Restore(s.h, from_mysql).value, 2);
  const std::string from_sqlite = Backup(s.h, "carry", "id");
  EXPECT_EQ(from_sqlite, from_mysql);
  dbtest::MustExec(*m.h.Conn(), "DELETE FROM carry");
  EXPECT_EQ(Restore(m.h, from_sqlite).value, 2);
  EXPECT_EQ(Backup(m.h, "carry", "id"), from_mysql);
  // The lossy cell: bytes FF 00 came back as the text of U+FFFD and a zero byte.
  EXPECT_NE(from_mysql.find("\"\xEF\xBF\xBD\\u0000\""), std::string::npos) << from_mysql;
}

}  // namespace
}  // namespace myproj::prjdbutils
