// DBConn on the real engines: transactions, hooks, arguments, close, and the limiter.
// Each engine case runs on MariaDB, an SQLite file and SQLite in memory.
#include "goutils/db-utils/dbconn.h"

#include <gtest/gtest.h>

#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/db_test_env.h"
#include "goutils/utils/block_counter.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

class DBConnTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    conn_ = dbtest::Connect(GetParam());
    ASSERT_TRUE(conn_);
    dbtest::MustExec(*conn_, "DROP TABLE IF EXISTS txt");
    dbtest::MustExec(*conn_, "CREATE TABLE txt (id int primary key, name varchar(20))");
  }
  std::int64_t Count() {
    auto other = dbtest::Connect(GetParam());
    return dbtest::MustRows(*other, "select count(*) from txt")[0][0].AsInt64(-1);
  }
  std::unique_ptr<DBConn> conn_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DBConnTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DBConnTest, NoTransaction) {
  EXPECT_EQ(ostrel::ErrText(conn_->Commit()), "None tx!");
  EXPECT_EQ(ostrel::ErrText(conn_->RollBack()), "None tx!");
  EXPECT_EQ(conn_->AutoDoneTrans(), nullptr);
  EXPECT_FALSE(conn_->InTrans());
}

TEST_P(DBConnTest, RollbackLeavesNothingAndCommitKeeps) {
  ASSERT_EQ(conn_->BeginTrans(), nullptr);
  EXPECT_EQ(ostrel::ErrText(conn_->BeginTrans()), "Tx already open!");
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(1, 'a')");
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(2, 'b')");
  // The transaction sees its own rows, also while rows of another query are open.
  auto [rows, err] = conn_->Query("select id from txt order by id");
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(dbtest::MustRows(*conn_, "select count(*) from txt")[0][0].AsInt64(-1), 2);
  ASSERT_EQ(rows.Close(), nullptr);
  ASSERT_EQ(conn_->RollBack(), nullptr);
  EXPECT_EQ(Count(), 0);

  ASSERT_EQ(conn_->BeginTrans(), nullptr);
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(3, 'c')");
  EXPECT_EQ(conn_->AutoDoneTrans(), nullptr);  // commits after a success
  EXPECT_EQ(Count(), 1);

  ASSERT_EQ(conn_->BeginTrans(), nullptr);
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(4, 'd')");
  EXPECT_NE(conn_->Exec("INSERT INTO txt (id, name) VALUES(3, 'dup')").err, nullptr);
  EXPECT_NE(conn_->LastOperaError(), nullptr);
  EXPECT_EQ(conn_->AutoDoneTrans(), nullptr);  // rolls back after a failure
  EXPECT_EQ(Count(), 1);
  EXPECT_FALSE(conn_->InTrans());
}

TEST_P(DBConnTest, CloseRollsBackAndDestroyingDoesToo) {
  ASSERT_EQ(conn_->BeginTrans(), nullptr);
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(1, 'a')");
  EXPECT_EQ(conn_->Close(), nullptr);
  EXPECT_EQ(Count(), 0);
  // CloseDBFlag 0: the shared handle keeps working, for this object too.
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(1, 'a')");
  ASSERT_EQ(conn_->BeginTrans(), nullptr);
  dbtest::MustExec(*conn_, "INSERT INTO txt (id, name) VALUES(2, 'b')");
  conn_.reset();
  EXPECT_EQ(Count(), 1);
}

TEST_P(DBConnTest, HooksSeeTheTexts) {
  std::vector<std::string> after;
  conn_->OnQrySQLFunc = [](std::string& sql, const ostrel::Args&) {
    if (sql == "select 1") sql = "select 2";
  };
  conn_->OnExecSQLFunc = [](std::string& sql, const ostrel::Args&) {
    if (sql == "noop") sql = "INSERT INTO txt (id, name) VALUES(9, 'hook')";
  };
  conn_->OnAfterExecuteSQLFunc = [&](std::string_view sql, const ostrel::Error& err,
                                     const ostrel::Args&) {
    after.push_back(std::string(sql) + (err ? " failed" : ""));
  };
  auto rows = dbtest::MustRows(*conn_, "select 1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsInt64(-1), 2);
  dbtest::MustExec(*conn_, "noop");
  EXPECT_NE(conn_->Query("select * from nothing_here").err, nullptr);
  EXPECT_EQ(after,
            (std::vector<std::string>{"select 1", "noop", "select * from nothing_here failed"}));
  EXPECT_EQ(Count(), 1);
}

TEST_P(DBConnTest, ArgumentsBecomeLiterals) {
  auto res = conn_->Exec("INSERT INTO txt (id, name) VALUES(?, ?)", {Value(1), Value("it's ? \\")});
  ASSERT_EQ(res.err, nullptr) << ostrel::ErrText(res.err);
  EXPECT_EQ(res.value.RowsAffected(), 1);
  auto [rows, err] = conn_->Query("select name from txt where id=? and name<>'?'", {Value(1)});
  ASSERT_EQ(err, nullptr) << ostrel::ErrText(err);
  ASSERT_TRUE(rows.Next());
  auto [row, serr] = GetRowValues(rows);
  ASSERT_EQ(serr, nullptr);
  EXPECT_EQ(row[0].AsString(""), "it's ? \\");
  EXPECT_EQ(ostrel::ErrText(conn_->Exec("select ?, ?", {Value(1)}).err),
            "sql: expected 2 arguments, got 1");
}

TEST_P(DBConnTest, RowsAffected) {
  struct Case {
    std::string sql;
    std::int64_t rows;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO txt (id, name) VALUES(1, 'a'), (2, 'b'), (3, 'c')", 3},
      {"UPDATE txt SET name='z' WHERE id<3", 2},
      {"CREATE TABLE txt_other (id int)", 0},
      {"select * from txt", 0},
      {"DELETE FROM txt", 3},
      {"DROP TABLE txt_other", 0},
  };
  dbtest::MustExec(*conn_, "DROP TABLE IF EXISTS txt_other");
  for (const auto& c : cases) {
    auto res = conn_->Exec(c.sql);
    ASSERT_EQ(res.err, nullptr) << c.sql << ": " << ostrel::ErrText(res.err);
    EXPECT_EQ(res.value.RowsAffected(), c.rows) << c.sql;
  }
}

TEST_P(DBConnTest, RowsAndPing) {
  EXPECT_EQ(conn_->Ping(), nullptr);
  auto [rows, err] = conn_->Query("select id, name from txt");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(rows.Columns().value, (std::vector<std::string>{"id", "name"}));
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Err(), nullptr);
  ostrel::Value cells[2];
  EXPECT_NE(rows.Scan(cells), nullptr);
  ASSERT_EQ(rows.Close(), nullptr);
  EXPECT_EQ(ostrel::ErrText(rows.Columns().err), "sql: Rows are closed");
  EXPECT_FALSE(rows.Next());
}

TEST(DBConnCloseTest, OwnedHandleIsClosed) {
  auto [db, err] = SqlDB::Open("sqlite3", ":memory:");
  ASSERT_EQ(err, nullptr);
  auto conn = NewDBConnWithDriverName(db, "sqlite3", "sqlite");
  EXPECT_FALSE(conn->IsClosed());  // no counter bound
  ASSERT_EQ(conn->Exec("select 1").err, nullptr);
  EXPECT_EQ(conn->Close(), nullptr);
  EXPECT_EQ(ostrel::ErrText(conn->Exec("select 1").err), "sql: database is closed");
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(DBConnLimiterTest, SlotHeldUntilClose) {
  auto limiter = goutils::utils::NewBlockCounter(1);
  SetDBConnLimiter(limiter);
  auto [db, err] = SqlDB::Open("sqlite3", ":memory:");
  ASSERT_EQ(err, nullptr);
  {
    auto conn = NewDBConnWithDriverName(db, "sqlite3", "sqlite");
    conn->CloseDBFlag = 0;
    ASSERT_NE(conn->Block(), nullptr);
    EXPECT_FALSE(limiter->TryBeginUse());
    ASSERT_EQ(conn->Exec("select 42").err, nullptr);
    const std::string info = conn->Block()->DebugInfo();
    EXPECT_EQ(info.front(), '[');
    EXPECT_NE(info.find("]:select 42"), std::string::npos) << info;
    EXPECT_EQ(conn->Close(), nullptr);
    EXPECT_EQ(conn->Block(), nullptr);
    EXPECT_TRUE(limiter->TryBeginUse());
    limiter->EndUse();
    auto second = NewDBConnWithDriverName(db, "sqlite3", "sqlite");
    EXPECT_FALSE(limiter->TryBeginUse());
  }  // destroying the second gives its slot back
  EXPECT_TRUE(limiter->TryBeginUse());
  limiter->EndUse();
  SetDBConnLimiter(nullptr);
  EXPECT_EQ(NewDBConnWithDriverName(db, "sqlite3", "sqlite")->Block(), nullptr);
}

}  // namespace
}  // namespace goutils::dbutils
