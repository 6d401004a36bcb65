// Statements of DBConn on the real engines: batches, steps, update-or-insert, procedures,
// table and field checks; and rows copied into records.
#include <gtest/gtest.h>

#include "goutils/db-utils/db_test_env.h"
#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/rec_update_builder.h"
#include "ostrel/record.h"
#include "testutil/stderr.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

class DBBatchTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    conn_ = dbtest::Connect(GetParam());
    ASSERT_TRUE(conn_);
    for (const char* t : {"bt_child", "bt", "bt_new", "bt_made"}) {
      dbtest::MustExec(*conn_, std::string("DROP TABLE IF EXISTS ") + t);
    }
    dbtest::MustExec(*conn_, "CREATE TABLE bt (id int primary key, name varchar(20))");
  }
  std::int64_t Count() { return conn_->GetFirstValAsInt64(-1, "select count(*) from bt"); }
  std::unique_ptr<DBConn> conn_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DBBatchTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DBBatchTest, Batches) {
  const std::vector<std::string> one = {"  ", " \tINSERT INTO bt (id, name) VALUES(1, 'a')\r\n",
                                        ""};
  SqlRunResult r = conn_->ExecuteBatchSQL(one);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.sql, "");

  const std::vector<std::string> failing = {"INSERT INTO bt (id, name) VALUES(2, 'b')",
                                            " INSERT INTO bt (id, name) VALUES(1, 'dup') ",
                                            "INSERT INTO bt (id, name) VALUES(3, 'c')"};
  r = conn_->ExecuteBatchSQL(failing);
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(r.rows, -1);
  EXPECT_EQ(r.sql, "INSERT INTO bt (id, name) VALUES(1, 'dup')");
  EXPECT_EQ(Count(), 2);  // the first stays done

  std::vector<std::size_t> failed_at;
  const std::vector<std::string> more = {
      "", "INSERT INTO bt (id, name) VALUES(1, 'x')", "INSERT INTO bt (id, name) VALUES(4, 'd')",
      "INSERT INTO bt (id, name) VALUES(2, 'x')", "INSERT INTO bt (id, name) VALUES(5, 'e')"};
  EXPECT_EQ(conn_->ExecuteBatchSQLEx(
                [&](std::size_t i, std::string_view, const ostrel::Error&) {
                  failed_at.push_back(i);
                  return failed_at.size() < 2;
                },
                more),
            1);
  EXPECT_EQ(failed_at, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(conn_->ExecuteBatchSQLEx(nullptr, more), 1);  // 5 now; the others fail on

  const std::vector<std::string> in_trans = {"INSERT INTO bt (id, name) VALUES(8, 'h')",
                                             "INSERT INTO bt (id, name) VALUES(1, 'dup')"};
  r = conn_->ExecuteBatchSQLWithTrans(in_trans);
  EXPECT_EQ(r.rows, -1);
  EXPECT_FALSE(conn_->InTrans());
  EXPECT_EQ(Count(), 4);  // 8 rolled back: 1, 2, 4, 5

  r = conn_->ExecSqlsWithSpliter(
      "INSERT INTO bt (id, name) VALUES(6, 'f');;INSERT INTO bt (id, name) VALUES(7, 'g')", ";");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.rows, 2);
}

// A batch in a transaction of its own is reported done only when it is: it does not run
// inside the caller's transaction (whose commit it would be), and a failed commit is its error.
TEST_P(DBBatchTest, BatchWithTransReportsItsBeginAndCommit) {
  const std::vector<std::string> one = {"INSERT INTO bt (id, name) VALUES(1, 'a')"};
  ASSERT_EQ(conn_->BeginTrans(), nullptr);
  SqlRunResult r = conn_->ExecuteBatchSQLWithTrans(one);
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(r.rows, -1);
  EXPECT_TRUE(conn_->InTrans()) << "the caller's transaction is still the caller's";
  EXPECT_EQ(conn_->RollBack(), nullptr);
  EXPECT_EQ(Count(), 0);

  // Only SQLite checks a constraint at the commit (a deferred foreign key).
  if (GetParam().dialect != "sqlite") return;
  dbtest::MustExec(*conn_, "PRAGMA foreign_keys=ON");
  dbtest::MustExec(*conn_,
                   "CREATE TABLE bt_child (id int primary key, parent int REFERENCES bt(id) "
                   "DEFERRABLE INITIALLY DEFERRED)");
  const std::vector<std::string> orphan = {"INSERT INTO bt_child (id, parent) VALUES(1, 99)"};
  r = conn_->ExecuteBatchSQLWithTrans(orphan);
  EXPECT_NE(r.err, nullptr) << "the commit failed";
  EXPECT_EQ(r.rows, -1);
  EXPECT_FALSE(conn_->InTrans());
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select count(*) from bt_child"), 0);
  dbtest::MustExec(*conn_, "PRAGMA foreign_keys=OFF");  // as the pooled connection was
}

TEST_P(DBBatchTest, Steps) {
  std::vector<std::int64_t> results;
  SqlRunResult r =
      conn_->ExecuteNextSQL([&](int step, std::int64_t result,
                                const std::vector<SqlRow>& rows) -> std::pair<int, std::string> {
        results.push_back(result);
        switch (step) {
          case 0:
            return {0, "INSERT INTO bt (id, name) VALUES(1, 'a'), (2, 'b')"};
          case 1:
            return {1, "select id from bt order by id"};
          case 2:
            EXPECT_EQ(rows.size(), 2u);
            return {0, "DELETE FROM bt WHERE id=1"};
          case 3:
            EXPECT_EQ(rows.size(), 2u);  // kept from the last query
            return {0, ""};
        }
        return {0, ""};
      });
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.sql, "DELETE FROM bt WHERE id=1");
  EXPECT_EQ(results, (std::vector<std::int64_t>{0, 2, 2, 1}));
  r = conn_->ExecuteNextSQL([](int step, std::int64_t, const std::vector<SqlRow>&) {
    return std::pair<int, std::string>{1, step == 0 ? "select * from nowhere" : ""};
  });
  EXPECT_EQ(r.rows, -1);
  EXPECT_EQ(r.sql, "select * from nowhere");
  EXPECT_NE(r.err, nullptr);
}

TEST_P(DBBatchTest, UpdateOrInsert) {
  RecUpdateUpbuilder b;
  b.DbType = GetParam().dialect;
  b.SetValues({"id", 1, "name", "first"});
  UpsertResult r = conn_->ExecuteUpOrInsertByDBEx(b, "id", "bt");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.sql, "INSERT INTO bt (id,name) VALUES(1,'first')");
  b.SetValue("name", "second");
  r = conn_->ExecuteUpOrInsertByDBEx(b, "id", "bt");
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.sql, "UPDATE bt SET name='second' WHERE id=1");
  EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from bt where id=1"), "second");

  RecUpdateUpbuilder keys_only;
  keys_only.SetValues({"id", 1});
  r = conn_->ExecuteUpOrInsertByDBEx(keys_only, "id", "bt");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.sql, "select 1 as id from bt where id=1");

  RecUpdateUpbuilder no_key;
  no_key.SetValues({"name", "x"});
  r = conn_->ExecuteUpOrInsertByDBEx(no_key, "id", "bt");
  EXPECT_EQ(ostrel::ErrText(r.err), "需要指定更新主键的值");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.sql, "");

  r = conn_->ExecuteUpOrInsertByDBEx(b, "id", "bt; drop table bt");
  EXPECT_EQ(ostrel::ErrText(r.err), "非法的表名:bt; drop table bt");
  r = conn_->ExecuteUpOrInsertByDBEx(b, "id", "nowhere");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.rows, -1);

  RecUpdateUpbuilder dup;
  dup.SetValues({"id", 2, "name", std::string(40, 'x')});
  dup.KeyFields = "id";
  dup.Uptablename = "bt";
  SqlRunResult plain = conn_->ExecuteUpOrInsertByRecUp(dup);
  if (GetParam().mysql) {  // MySQL refuses the long text; SQLite keeps it
    EXPECT_EQ(plain.rows, -1);
    EXPECT_NE(plain.err, nullptr);
  } else {
    EXPECT_EQ(plain.rows, 1);
  }
}

TEST_P(DBBatchTest, TablesAndFields) {
  EXPECT_EQ(conn_->CheckTableIsExists("bt").value, 1);
  auto missing = conn_->CheckTableIsExists("bt_new");
  EXPECT_EQ(missing.value, 0);
  EXPECT_NE(missing.err, nullptr);

  std::vector<std::string> seen;
  conn_->OnExecSQLFunc = [&](std::string& sql, const ostrel::Args&) { seen.push_back(sql); };
  SqlTextResult r = conn_->CheckCreateTable2("bt", "CREATE TABLE $rep_table$ (x int)");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(seen.size(), 1u);  // only the check ran
  // The second creation meets the engine's "exists" error, which counts as success.
  r = conn_->CheckCreateTable2(
      "bt_made", "CREATE TABLE $rep_table$ (id int);CREATE TABLE $rep_table$ (id int)");
  EXPECT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.sql, "");
  EXPECT_EQ(seen.back(), "CREATE TABLE bt_made (id int)");
  EXPECT_EQ(conn_->CheckTableIsExists("bt_made").value, 1);
  r = conn_->CheckCreateTable2("bt_new", "CREATE TABLE $rep_table$ (id int);bad sql");
  EXPECT_EQ(r.sql, "bad sql");
  EXPECT_NE(r.err, nullptr);

  EXPECT_EQ(conn_->CheckTableFieldIsExists("bt", "name"), nullptr);
  EXPECT_NE(conn_->CheckTableFieldIsExists("bt", "age"), nullptr);
  r = conn_->CheckCreateTableField2("bt", "age", "int", "7", true, "id");
  EXPECT_EQ(r.err, nullptr) << r.sql << ": " << ostrel::ErrText(r.err);
  EXPECT_EQ(seen.back(), GetParam().mysql
                             ? "ALTER TABLE bt ADD COLUMN age int NULL  DEFAULT 7 AFTER id;"
                             : "ALTER TABLE bt ADD COLUMN age int NULL  DEFAULT 7;");
  const std::size_t runs = seen.size();
  EXPECT_EQ(conn_->CheckCreateTableField2("bt", "age", "int", "7", true, "id").err, nullptr);
  EXPECT_EQ(seen.size(), runs + 1);  // only the check ran
  r = conn_->CheckCreateTableField("bt", "note", "ALTER TABLE bt ADD COLUMN note varchar(10);");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(conn_->CheckTableFieldIsExists("bt", "note"), nullptr);
}

TEST_P(DBBatchTest, Procedures) {
  if (!GetParam().mysql) {
    ProcResult r = conn_->OpenProc("p", "1,2");
    EXPECT_EQ(ostrel::ErrText(r.err), "unkown drivername:sqlite for DBConn.OpenProc p 1,2");
    EXPECT_EQ(r.sql, "");
    return;
  }
  dbtest::MustExec(*conn_, "DROP PROCEDURE IF EXISTS p");
  dbtest::MustExec(*conn_, "CREATE PROCEDURE p(a int, b int) SELECT a + b AS s");
  {
    ProcResult r = conn_->OpenProc("p", "1,2");
    ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
    EXPECT_EQ(r.sql, "call p (1,2)");
    ASSERT_TRUE(r.rows.Next());
    EXPECT_EQ(GetRowValues(r.rows).value[0].AsInt64(0), 3);
  }
  // The connection is clean for the next statement after the procedure's results.
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select 5"), 5);
}

TEST(DBCheckNetTest, NoCreationAfterANetworkError) {
  auto [db, err] = SqlDB::Open("mysql", "host=127.0.0.1&port=1&timeout=2");
  ASSERT_EQ(err, nullptr);
  DBConn conn(db, "mysql", "mysql");
  std::vector<std::string> seen;
  conn.OnExecSQLFunc = [&](std::string& sql, const ostrel::Args&) { seen.push_back(sql); };
  SqlTextResult r = conn.CheckCreateTable2("t", "CREATE TABLE t (x int)");
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"select 1 from t where 1=0"}));
}

struct Person : ostrel::Object, ostrel::Record {
  std::int64_t id = 0;
  std::string name;
  int count = -1;
  std::uint16_t small = 5;
  unsigned u = 0;
  double score = 0;
  ostrel::Time seen;
  bool flag = false;
  PEX_RECORD(Person, PEX_FIELD(id, R"(id:"pid")"), PEX_FIELD(name, R"(field:"name_a")"),
             PEX_FIELD(count, ""), PEX_FIELD(small, ""), PEX_FIELD(u, ""), PEX_FIELD(score, ""),
             PEX_FIELD(seen, ""), PEX_FIELD(flag, ""))
};

TEST(AssignObjFromRecTest, ByColumnName) {
  auto p = std::make_shared<Person>();
  const Columns cols = {"pid", "name_a", "count", "small", "u", "score", "seen", "flag", "name"};
  const ostrel::Time t = ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 0, ostrel::Location::Local());
  const SqlRow row = {{Value::Int64(7)}, {Value("x")},       {Value("12")},
                      {Value::Int64(9)}, {Value::Int64(-1)}, {Value(2.5)},
                      {Value(t)},        {Value::Int64(1)},  {Value("other")}};
  testutil::StderrCapture err;
  EXPECT_EQ(AssignObjFromRec(Value(p), row, cols), nullptr);
  EXPECT_EQ(err.Text(), "unkown type:uint16unkown type:bool");
  EXPECT_EQ(p->id, 7);
  EXPECT_EQ(p->name, "x");
  EXPECT_EQ(p->count, 12);
  EXPECT_EQ(p->small, 5);
  EXPECT_EQ(p->u, 4294967295u);
  EXPECT_EQ(p->score, 2.5);
  EXPECT_EQ(p->seen, t);
  EXPECT_FALSE(p->flag);
  // Letter case matters; fields without a column and short rows are left alone.
  auto q = std::make_shared<Person>();
  const Columns upper = {"PID", "name_a", "score"};
  EXPECT_EQ(AssignObjFromRec(Value(q), {{Value::Int64(3)}, {Value("y")}}, upper), nullptr);
  EXPECT_EQ(q->id, 0);
  EXPECT_EQ(q->name, "y");
  EXPECT_EQ(q->score, 0);
  EXPECT_EQ(ostrel::ErrText(AssignObjFromRec(Value(3), row, cols)), "obj必须为结构体指针");
}

}  // namespace
}  // namespace goutils::dbutils
