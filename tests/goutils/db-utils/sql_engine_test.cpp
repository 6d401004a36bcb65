// Literals and column kinds on the real engines side by side: what is written reads back.
// Each case runs on MariaDB, an SQLite file and SQLite in memory.
#include <gtest/gtest.h>

#include <cmath>

#include "goutils/db-utils/db_test_env.h"
#include "goutils/db-utils/sql_builder.h"
#include "goutils/db-utils/sql_driver.h"
#include "goutils/db-utils/sql_literal.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

class SqlEngineTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    conn_ = dbtest::Connect(GetParam());
    ASSERT_TRUE(conn_);
  }
  bool MySQL() const { return GetParam().mysql; }
  // The engine's column type: MariaDB's first, SQLite's second.
  std::string Type(const char* mysql, const char* sqlite) const { return MySQL() ? mysql : sqlite; }
  void Recreate(const std::string& table, const std::string& columns) {
    dbtest::MustExec(*conn_, "DROP TABLE IF EXISTS " + table);
    dbtest::MustExec(*conn_, "CREATE TABLE " + table + " (" + columns + ")");
  }
  std::unique_ptr<DBConn> conn_;
};

INSTANTIATE_TEST_SUITE_P(Engines, SqlEngineTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(SqlEngineTest, LiteralsReadBackEqual) {
  Recreate("lit", "id int primary key, s " + Type("varchar(200)", "text") + ", i bigint, f " +
                      Type("float", "real") + ", d " + Type("double", "real") + ", b " +
                      Type("varbinary(20)", "blob") + ", t " + Type("datetime(6)", "datetime"));
  const ostrel::Location* local = ostrel::Location::Local();
  struct Case {
    std::string col;
    Value in;
    Value mysql;
    Value sqlite;
  };
  const Value bytes(ostrel::Bytes::Copy(std::string_view("\x0a\xff\x00", 3)));
  const Value empty_bytes(ostrel::Bytes::Copy(std::string_view()));
  const Value half(ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 500000000, local));
  const Value whole(ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 0, local));
  const std::vector<Case> cases = {
      {"s", Value("it's"), Value("it's"), Value("it's")},
      {"s", Value("a\\b"), Value("a\\b"), Value("a\\b")},
      {"s", Value("中文\"\n\t%_"), Value("中文\"\n\t%_"), Value("中文\"\n\t%_")},
      {"s", Value(7u), Value("7"), Value("7")},
      {"s", Value(std::string("a\0b", 3)), Value(std::string("a\0b", 3)),
       Value(std::string("a\0b", 3))},
      {"s", Value(), Value(), Value()},
      {"i", Value::Int64(-3), Value::Int64(-3), Value::Int64(-3)},
      {"i", Value::Int32(7), Value::Int64(7), Value::Int64(7)},
      {"i", Value(true), Value::Int64(1), Value::Int64(1)},
      {"i", Value::Int64(INT64_MIN), Value::Int64(INT64_MIN), Value::Int64(INT64_MIN)},
      {"f", Value(1e-7f), Value(1e-7f), Value(1e-07)},
      {"f", Value(2.5f), Value(2.5f), Value(2.5)},
      {"d", Value(1e-7), Value(1e-7), Value(1e-7)},
      {"d", Value(0.1 + 0.2), Value(0.1 + 0.2), Value(0.1 + 0.2)},
      {"d", Value(-1.5e300), Value(-1.5e300), Value(-1.5e300)},
      {"b", bytes, bytes, bytes},
      {"b", empty_bytes, empty_bytes, empty_bytes},
      {"t", half, half, half},
      {"t", whole, whole, whole},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const std::string lit = ToSQLValEx(c.in, GetParam().dialect);
    dbtest::MustExec(*conn_,
                     ostrel::Sprintf("INSERT INTO lit (id, %s) VALUES(%d, %s)", c.col, i, lit));
    auto rows =
        dbtest::MustRows(*conn_, ostrel::Sprintf("select %s from lit where id=%d", c.col, i));
    ASSERT_EQ(rows.size(), 1u) << lit;
    const Value& want = MySQL() ? c.mysql : c.sqlite;
    EXPECT_EQ(rows[0][0].Value, want) << c.col << " " << lit << " read " << rows[0][0].AsString("");
  }
}

TEST_P(SqlEngineTest, ColumnKinds) {
  struct Case {
    std::string type;
    std::string literal;
    ostrel::Kind kind;
  };
  std::vector<Case> cases;
  if (MySQL()) {
    cases = {
        {"tinyint", "-5", ostrel::Kind::Int64},
        {"int", "7", ostrel::Kind::Int64},
        {"bigint unsigned", "9223372036854775807", ostrel::Kind::Int64},
        {"bigint unsigned", "18446744073709551615", ostrel::Kind::Uint64},
        {"float", "1.5", ostrel::Kind::Float32},
        {"double", "1.5", ostrel::Kind::Float64},
        {"decimal(10,2)", "1.50", ostrel::Kind::String},
        {"bit(1)", "1", ostrel::Kind::Bytes},
        {"binary(2)", "0x0102", ostrel::Kind::Bytes},
        {"blob", "0x0102", ostrel::Kind::Bytes},
        {"date", "'2024-10-24'", ostrel::Kind::Time},
        {"datetime", "'2024-10-24 16:43:45'", ostrel::Kind::Time},
        {"timestamp", "'2024-10-24 16:43:45'", ostrel::Kind::Time},
        {"time", "'16:43:45'", ostrel::Kind::String},
        {"varchar(10)", "'x'", ostrel::Kind::String},
        {"text", "'x'", ostrel::Kind::String},
        {"int", "NULL", ostrel::Kind::Null},
    };
  } else {
    cases = {
        {"integer", "-5", ostrel::Kind::Int64},
        {"real", "1.5", ostrel::Kind::Float64},
        {"text", "'x'", ostrel::Kind::String},
        {"blob", "X'0102'", ostrel::Kind::Bytes},
        {"date", "'2024-10-24'", ostrel::Kind::Time},
        {"datetime", "'2024-10-24 16:43:45'", ostrel::Kind::Time},
        {"datetime", "'not a time'", ostrel::Kind::String},
        {"timestamp", "1700000000", ostrel::Kind::Int64},
        {"int", "NULL", ostrel::Kind::Null},
    };
  }
  for (const Case& c : cases) {
    Recreate("kinds", "v " + c.type);
    dbtest::MustExec(*conn_, "INSERT INTO kinds (v) VALUES(" + c.literal + ")");
    auto rows = dbtest::MustRows(*conn_, "select v from kinds");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].Value.kind(), c.kind)
        << c.type << " " << c.literal << " read as " << rows[0][0].Value.TypeName();
  }
  auto rows = dbtest::MustRows(*conn_, "select '7', 7");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].Value, Value("7"));
  EXPECT_EQ(rows[0][1].Value, Value::Int64(7));
  if (MySQL()) {
    auto time_rows =
        dbtest::MustRows(*conn_, "select cast('2024-10-24 16:43:45.5' as datetime(1))");
    ASSERT_EQ(time_rows.size(), 1u);
    EXPECT_EQ(time_rows[0][0].Value, Value(ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 500000000,
                                                              ostrel::Location::Local())));
  }
}

TEST_P(SqlEngineTest, LimitAndAddColumn) {
  Recreate("lim", "id int primary key, name varchar(20)");
  for (int i = 0; i < 30; i++) {
    dbtest::MustExec(*conn_, ostrel::Sprintf("INSERT INTO lim (id, name) VALUES(%d, 'n%d')", i, i));
  }
  SQLBuilder b;
  b.DbType = GetParam().dialect;
  b.SelectFields({"id"}).From("lim").OrderBy().Ascend("id").Limit(0, 20);
  EXPECT_EQ(dbtest::MustRows(*conn_, b.String()).size(), 20u);
  SQLBuilder page;
  page.SelectFields({"id"}).From("lim").OrderBy().Ascend("id").Limit(25, 10);
  auto rows = dbtest::MustRows(*conn_, page.String());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0].AsInt64(-1), 25);

  const std::string add =
      MakeAddFieldSQL("lim", "age", "int(11)", "0", true, "id", GetParam().dialect);
  EXPECT_EQ(add, MySQL() ? "ALTER TABLE lim ADD COLUMN age int(11) NULL  DEFAULT 0 AFTER id;"
                         : "ALTER TABLE lim ADD COLUMN age int(11) NULL  DEFAULT 0;");
  dbtest::MustExec(*conn_, add);
  auto cols = conn_->Query("select * from lim where 1=0");
  ASSERT_EQ(cols.err, nullptr);
  const std::vector<std::string> want = MySQL() ? std::vector<std::string>{"id", "age", "name"}
                                                : std::vector<std::string>{"id", "name", "age"};
  EXPECT_EQ(cols.value.Columns().value, want);
  auto ages = dbtest::MustRows(*conn_, "select age from lim where id=3");
  ASSERT_EQ(ages.size(), 1u);
  EXPECT_EQ(ages[0][0].AsInt64(-1), 0);
}

TEST_P(SqlEngineTest, ErrorsOfTheEngine) {
  Recreate("dup", "id int");
  auto res = conn_->Exec("CREATE TABLE dup (id int)");
  ASSERT_NE(res.err, nullptr);
  EXPECT_TRUE(IsDBError(res.err));
  EXPECT_NE(res.err->Error().find(MySQL() ? "Error 1050" : "already exists"), std::string::npos)
      << res.err->Error();
  EXPECT_EQ(conn_->LastOperaError(), res.err);
  auto missing = conn_->Query("select * from no_such_table");
  ASSERT_NE(missing.err, nullptr);
  EXPECT_TRUE(IsDBError(missing.err));
  // An empty text is an error on both engines, not a silent nothing.
  EXPECT_NE(conn_->Exec("  ").err, nullptr);
  EXPECT_NE(conn_->Query("").err, nullptr);
  // One statement per call: a second one is refused, never run.
  auto two = conn_->Exec("INSERT INTO dup (id) VALUES(1); DROP TABLE dup");
  EXPECT_NE(two.err, nullptr);
  EXPECT_EQ(dbtest::MustRows(*conn_, "select count(*) from dup")[0][0].AsInt64(-1), 0);
}

TEST(SqlNetErrorTest, UnreachableServerIsNoDBError) {
  auto [db, err] = SqlDB::Open("mysql", "host=127.0.0.1&port=1&timeout=2");
  ASSERT_EQ(err, nullptr);
  auto res = db->Exec("select 1");
  ASSERT_NE(res.err, nullptr);
  EXPECT_FALSE(IsDBError(res.err)) << res.err->Error();
  EXPECT_FALSE(IsDBError(nullptr));
}

}  // namespace
}  // namespace goutils::dbutils
