// Readers of DBConn on the real engines: rows, first values, typed lists, walks, columns.
// Each case runs on MariaDB, an SQLite file and SQLite in memory.
#include <gtest/gtest.h>

#include "goutils/db-utils/db_test_env.h"
#include "goutils/db-utils/dbconn.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

class DBReadersTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    conn_ = dbtest::Connect(GetParam());
    ASSERT_TRUE(conn_);
    dbtest::MustExec(*conn_, "DROP TABLE IF EXISTS rd");
    dbtest::MustExec(*conn_, "CREATE TABLE rd (id int primary key, name varchar(20), ts datetime)");
    dbtest::MustExec(*conn_,
                     "INSERT INTO rd (id, name, ts) VALUES(1, 'a', '2024-10-24 16:43:45'), "
                     "(2, 'b', NULL), (3, NULL, '2024-10-25 00:00:00')");
  }
  std::unique_ptr<DBConn> conn_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DBReadersTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DBReadersTest, RowsAndFirstRows) {
  auto [rows, err] = conn_->GetRowList("select id, name from rd order by id");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][1].Value, Value());
  EXPECT_EQ(conn_->LastRows().size(), 3u);
  EXPECT_NE(conn_->GetRowList("select * from missing_table").err, nullptr);
  EXPECT_EQ(conn_->LastRows().size(), 3u);  // kept from the last full read

  RowsWithColumns all = conn_->GetRowListWithColumns("select id, name from rd where id>5");
  EXPECT_EQ(all.err, nullptr);
  EXPECT_TRUE(all.rows.empty());
  EXPECT_EQ(all.columns, (Columns{"id", "name"}));

  RowWithColumns first = conn_->GetFirstRowWithColumns("select name, id from rd order by id");
  ASSERT_EQ(first.err, nullptr);
  EXPECT_EQ(first.columns, (Columns{"name", "id"}));
  EXPECT_EQ(first.row[0].AsString(""), "a");
  auto none = conn_->GetFirstRow("select id from rd where id>5");
  EXPECT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.value.empty());

  auto val = conn_->GetFirstVal("select id from rd where id>5");
  EXPECT_EQ(val.err, nullptr);
  EXPECT_FALSE(val.value.has_value());
  auto two = conn_->GetFirstVal("select id from rd where id=2");
  ASSERT_TRUE(two.value.has_value());
  EXPECT_EQ(two.value->AsInt64(0), 2);
  EXPECT_EQ(conn_->GetFirstValAsStr("d", "select name from rd where id=1"), "a");
  EXPECT_EQ(conn_->GetFirstValAsStr("d", "select name from rd where id=9"), "d");
  EXPECT_EQ(conn_->GetFirstValAsStr("d", "select nothing from nowhere"), "d");
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select count(*) from rd"), 3);
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select name from rd where id=3"), -1);
}

TEST_P(DBReadersTest, CountsColumnsAndColumnValues) {
  EXPECT_EQ(conn_->GetRowCount("select * from rd where id>5").value, 0);
  EXPECT_EQ(conn_->GetRowCount("select * from rd").value, 3);
  EXPECT_EQ(conn_->GetColumns("select * from rd").value, (Columns{"id", "name", "ts"}));
  EXPECT_EQ(conn_->GetColumnsByTable("rd").value, (Columns{"id", "name", "ts"}));
  auto bad = conn_->GetColumnsByTable("rd where 1=1 union select 1");
  EXPECT_EQ(ostrel::ErrText(bad.err), "非法的表名:rd where 1=1 union select 1");
  auto names = conn_->GetColumnIdxVals(1, "select id, name from rd order by id");
  ASSERT_EQ(names.err, nullptr);
  ASSERT_EQ(names.value.size(), 3u);
  EXPECT_EQ(names.value[1].AsString(""), "b");
  EXPECT_NE(conn_->GetColumnIdxVals(2, "select id, name from rd").err, nullptr);
}

TEST_P(DBReadersTest, FirstColumnLists) {
  auto texts = conn_->GetFirstColAsStringList("select id from rd order by id");
  ASSERT_EQ(texts.err, nullptr);
  EXPECT_EQ(texts.value, (std::vector<std::string>{"1", "2", "3"}));
  auto nulls = conn_->GetFirstColAsStringList("select name from rd order by id");
  EXPECT_EQ(nulls.value, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ostrel::ErrText(nulls.err),
            "sql: Scan error on column index 0, name \"name\": converting NULL to string is "
            "unsupported");
  auto ints = conn_->GetFirstColAsInt64List("select id from rd order by id");
  EXPECT_EQ(ints.value, (std::vector<std::int64_t>{1, 2, 3}));
  auto bad_ints = conn_->GetFirstColAsInt64List("select name from rd order by id");
  EXPECT_TRUE(bad_ints.value.empty());
  EXPECT_NE(bad_ints.err, nullptr);
  auto times = conn_->GetFirstColAsTimeList("select ts from rd where id<>2 order by id");
  ASSERT_EQ(times.err, nullptr);
  ASSERT_EQ(times.value.size(), 2u);
  EXPECT_EQ(times.value[0],
            ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 0, ostrel::Location::Local()));
  EXPECT_EQ(ostrel::ErrText(conn_->GetFirstColAsStringList("select id, name from rd").err),
            "sql: expected 2 destination arguments in Scan, not 1");
}

TEST_P(DBReadersTest, Walks) {
  struct Case {
    int stop_after;  // 0: never
    std::int64_t want;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{0, 3}}) {
    int calls = 0;
    auto n = conn_->RangeRows(
        [&](const SqlRow& row, const ostrel::Error& err) {
          EXPECT_EQ(err, nullptr);
          EXPECT_EQ(row.size(), 3u);
          return ++calls != c.stop_after;
        },
        "select * from rd order by id");
    EXPECT_EQ(n.err, nullptr);
    EXPECT_EQ(n.value, c.want);
    std::vector<std::int64_t> seen;
    auto ex = conn_->RangeRowsEx(
        [&](std::int64_t i, const SqlRow& row, const Columns& cols, const ostrel::Error&) {
          EXPECT_EQ(cols, (Columns{"id", "name", "ts"}));
          seen.push_back(i * 10 + row[0].AsInt64(0));
          return static_cast<int>(seen.size()) != c.stop_after;
        },
        "select * from rd order by id");
    EXPECT_EQ(ex.value, c.want);
    EXPECT_EQ(seen.front(), 1);
  }
  // A query made while the walk's rows are open runs on another connection.
  auto nested = conn_->RangeRows(
      [&](const SqlRow& row, const ostrel::Error&) {
        EXPECT_EQ(conn_->GetFirstValAsInt64(
                      -1, ostrel::Sprintf("select id from rd where id=%d", row[0].AsInt64(0))),
                  row[0].AsInt64(0));
        return true;
      },
      "select * from rd");
  EXPECT_EQ(nested.value, 3);
  auto failed = conn_->RangeRows([](const SqlRow&, const ostrel::Error&) { return true; },
                                 "select * from nowhere");
  EXPECT_EQ(failed.value, 0);
  EXPECT_NE(failed.err, nullptr);
  EXPECT_EQ(conn_->RangeRowsEx([](auto, auto&, auto&, auto&) { return true; }, "bad sql").value, 0);
}

}  // namespace
}  // namespace goutils::dbutils
