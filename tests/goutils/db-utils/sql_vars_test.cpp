// The SQL variable rule: what each placement of a variable gives in each dialect, which
// values may stand outside quotes, and quoted values read back as given on the real engines.
#include "goutils/db-utils/sql_vars.h"

#include <gtest/gtest.h>

#include <map>

#include "goutils/db-utils/db_test_env.h"
#include "goutils/db-utils/sql_literal.h"

namespace goutils::dbutils {
namespace {

const std::map<std::string, std::string, std::less<>>& SqlTestVars() {
  static const std::map<std::string, std::string, std::less<>> vars = {
      {"or", "1 OR 1=1"},
      {"q", "x' OR 'a'='a"},
      {"b", "a\\' OR 1=1 -- \"`"},
      {"n", "42"},
      {"neg", "-1"},
      {"ids", "1, 2,3"},
      {"col", "t.name"},
      {"slash", "a\\"},
      {"empty", ""},
      {"word", "DESC"},
      {"dq", "\\\" OR 1=1 #"},
      {"mps", "'RTCM3-01','RTCM3-02'"},
      {"ord", "name desc"},
      {"cn", "站点.名称"},
      {"bsl", "'a\\','b'"},
      {"qor", "'a' OR 'b'='b'"}};
  return vars;
}

std::optional<std::string> SqlTestLookup(std::string_view name) {
  auto it = SqlTestVars().find(name);
  if (it == SqlTestVars().end()) return std::nullopt;
  return it->second;
}

TEST(SqlVarsTest, EachPlacementInEachDialect) {
  struct Case {
    std::string_view dialect;
    std::string_view sql;
    std::string_view want;  // empty: the statement is refused
  };
  const Case cases[] = {
      // outside quotes: numbers, lists of numbers and plain names as they are
      {kDialectSQLite, "id=$$n$$", "id=42"},
      {kDialectMySQL, "id in ($$ids$$)", "id in (1, 2,3)"},
      {kDialectMySQL, "order by $$col$$ $$word$$ limit $$n$$", "order by t.name DESC limit 42"},
      {kDialectSQLite, "id=$$neg$$", "id=-1"},
      {kDialectSQLite, "id=1-$$neg$$", "id=1- -1"},
      {kDialectSQLite, "mp in ($$mps$$)", "mp in ('RTCM3-01','RTCM3-02')"},
      {kDialectMySQL, "mp in ($$mps$$)", "mp in ('RTCM3-01','RTCM3-02')"},
      {kDialectMySQL, "order by $$ord$$", "order by name desc"},
      {kDialectSQLite, "select $$cn$$", "select 站点.名称"},
      // a backslash escapes on MySQL only: there a quoted list with one is refused
      {kDialectSQLite, "mp in ($$bsl$$)", "mp in ('a\\','b')"},
      {kDialectMySQL, "mp in ($$bsl$$)", ""},
      {kDialectSQLite, "mp=$$qor$$", ""},
      // outside quotes, anything else refuses the statement
      {kDialectSQLite, "id=$$or$$", ""},
      {kDialectMySQL, "id=$$q$$", ""},
      {kDialectMySQL, "id=$$empty$$", ""},
      {kDialectMySQL, "select 1 /* $$n$$ */ where id=$$or$$", ""},
      // inside a quoted text the value is escaped and the literal stays one
      {kDialectSQLite, "name='$$q$$'", "name='x'' OR ''a''=''a'"},
      {kDialectSQLite, "name='pre-$$q$$-post' and id=$$n$$",
       "name='pre-x'' OR ''a''=''a-post' and id=42"},
      {kDialectMySQL, R"(name='it\'s $$b$$')", R"(name='it\'s a\\'' OR 1=1 -- "`')"},
      {kDialectSQLite, "name='it''s' and id=$$n$$", "name='it''s' and id=42"},
      {kDialectSQLite, "name='$$or$$'", "name='1 OR 1=1'"},
      // double quotes: the quote doubled, and the backslash too where it escapes (MySQL)
      {kDialectSQLite, R"(select "$$b$$")", R"(select "a\' OR 1=1 -- ""`")"},
      {kDialectMySQL, R"(select "$$slash$$")", R"(select "a\\")"},
      {kDialectMySQL, R"(select "$$dq$$")", R"(select "\\"" OR 1=1 #")"},
      {kDialectMySQL, "select `$$b$$`", R"(select `a\' OR 1=1 -- "```)"},
      // comments, unknown names and "$$$$" keep their marks
      {kDialectSQLite, "-- $$or$$\nid=$$n$$", "-- $$or$$\nid=42"},
      {kDialectMySQL, "# $$or$$\nid=$$n$$", "# $$or$$\nid=42"},
      {kDialectSQLite, "/* $$or$$ */ $$nope$$ $$$$ $$or$$", "/* $$or$$ */ $$nope$$ $$$$ $$or$$"},
  };
  for (const Case& c : cases) {
    auto [got, err] = ExpandSQLVars(c.sql, c.dialect, SqlTestLookup);
    if (c.want.empty()) {
      ASSERT_NE(err, nullptr) << c.sql << " gave " << got;
      EXPECT_NE(err->Error().find("SQL variable "), std::string::npos) << err->Error();
      EXPECT_EQ(err->Error().find("1 OR"), std::string::npos) << "no value in the error";
    } else {
      EXPECT_EQ(err, nullptr) << c.sql << ": " << ostrel::ErrText(err);
      EXPECT_EQ(got, c.want) << c.dialect << ": " << c.sql;
    }
  }
  auto [got, err] = ExpandSQLVars("id=$$or$$", kDialectMySQL, SqlTestLookup);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("SQL variable or "), std::string::npos) << "names the variable";
}

TEST(SqlVarsTest, BareValues) {
  using namespace std::string_view_literals;
  // Taken in both dialects.
  for (std::string_view v :
       {"0"sv,           "42"sv,          "-1.5"sv,       ".5"sv,       "2e3"sv,
        "1E-2"sv,        " 7 "sv,         "1,2"sv,        "1, 2 ,3"sv,  "t"sv,
        "_x1"sv,         "db.t"sv,        "2024_log"sv,   "t.c.d"sv,    "1\n"sv,
        "名称"sv,        "站点表.名称"sv, "Zürich"sv,     "नाम"sv,      "name asc"sv,
        "t.name DESC"sv, "名称 desc"sv,   "'RTCM3-01'"sv, "'a','b'"sv,  " 'a' , 'b' "sv,
        "'it''s'"sv,     "''"sv,          "'a,b','c'"sv,  "'北京站'"sv, "'Station A'"sv,
        "'--'"sv,        "'/*'"sv}) {
    EXPECT_TRUE(IsSQLBareValue(v, kDialectMySQL)) << v;
    EXPECT_TRUE(IsSQLBareValue(v, kDialectSQLite)) << v;
  }
  // Refused in both dialects.
  for (std::string_view v :
       {""sv,         " "sv,           "-"sv,          "1e+"sv,        "-x"sv,
        "+1"sv,       "1,"sv,          ",1"sv,         "1,,2"sv,       "1,a"sv,
        "a,b"sv,      "a b"sv,         "a."sv,         ".a"sv,         "a..b"sv,
        "a-b"sv,      "1 OR 1=1"sv,    "a'b"sv,        "a;"sv,         "a--"sv,
        "`a`"sv,      "a\nb"sv,        "1\x01"sv,      "名 称"sv,      "名称;"sv,
        "\xe5\x90"sv, "name desc x"sv, "name descx"sv, "asc desc x"sv, "name, desc"sv,
        "'a"sv,       "'a'b'"sv,       "'a' 'b'"sv,    "'a',"sv,       ",'a'"sv,
        "'a',,'b'"sv, "'a'||'b'"sv,    "'a' or 1=1"sv, "'a'--"sv,      "1,'a'"sv,
        "'a'\0"sv,    "'a\0b'"sv,      "\"a\""sv,      "'a'\"b\""sv,   "＇a＇"sv}) {
    EXPECT_FALSE(IsSQLBareValue(v, kDialectMySQL)) << v;
    EXPECT_FALSE(IsSQLBareValue(v, kDialectSQLite)) << v;
  }
  // A backslash in a quoted text escapes on MySQL, so it is refused there only.
  for (std::string_view v : {"'a\\'", "'a\\','b'", "'\\'' OR 1=1 -- '"}) {
    EXPECT_FALSE(IsSQLBareValue(v, kDialectMySQL)) << v;
  }
  EXPECT_TRUE(IsSQLBareValue("'a\\'", kDialectSQLite));
  EXPECT_TRUE(IsSQLBareValue("'a\\','b'", kDialectSQLite));
}

// Quoted values on the engines: whatever a value holds, it reads back as itself.
class SqlVarsEngineTest : public testing::TestWithParam<dbtest::Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, SqlVarsEngineTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(SqlVarsEngineTest, QuotedValuesReadBackAsGiven) {
  PEX_REQUIRE_ENGINE(GetParam());
  auto conn = dbtest::Connect(GetParam());
  ASSERT_TRUE(conn);
  std::vector<std::string> templates = {"select '$$v$$'"};
  // Double quotes hold a text on MariaDB only (SQLite reads a name first).
  if (GetParam().mysql) templates.push_back("select \"$$v$$\"");
  for (const std::string value : {"it's", "a\\", "a\\\" OR 1=1 -- ", "x\\'y", "\"`'"}) {
    for (const std::string& templ : templates) {
      auto [sql, err] = ExpandSQLVars(templ, GetParam().dialect, [&](std::string_view) {
        return std::optional<std::string>(value);
      });
      ASSERT_EQ(err, nullptr) << ostrel::ErrText(err);
      auto rows = dbtest::MustRows(*conn, sql);
      ASSERT_EQ(rows.size(), 1u) << sql;
      EXPECT_EQ(rows[0][0].AsString(""), value) << sql;
    }
  }
}

// The rule on the engines, both ways: what it takes outside and inside quotes selects its rows
// (names in Chinese too), and what it refuses runs no SQL.
TEST_P(SqlVarsEngineTest, TakenValuesSelectTheirRowsAndRefusedOnesRunNothing) {
  PEX_REQUIRE_ENGINE(GetParam());
  auto conn = dbtest::Connect(GetParam());
  ASSERT_TRUE(conn);
  const std::string& dialect = GetParam().dialect;
  dbtest::MustExec(*conn, "drop table if exists 站点");
  dbtest::MustExec(*conn, "create table 站点(id int, mp varchar(20), 名称 varchar(20))");
  dbtest::MustExec(*conn,
                   "insert into 站点 values(1,'RTCM3-01','北京站'),(2,'RTCM3-02',"
                   "'Station A'),(3,'it''s','c'),(4," +
                       ToSQLValEx(ostrel::Value(std::string("a\\")), dialect) + ",'d')");
  struct Case {
    std::string sql;
    std::string value;
    std::string ids;  // the first column of the rows, joined by ","; "refused": an error
  };
  const std::string refused = "refused";
  const Case cases[] = {
      {"select id from 站点 where mp in ($$v$$) order by id", "'RTCM3-01','RTCM3-02'", "1,2"},
      {"select id from 站点 where mp in ($$v$$)", "'it''s'", "3"},
      {"select id from 站点 where mp='$$v$$'", "RTCM3-01", "1"},
      {"select id from 站点 where 名称='$$v$$'", "北京站", "1"},
      {"select id from 站点 where 名称='$$v$$'", "Station A", "2"},
      {"select id from 站点 where mp='$$v$$'", "x' OR '1'='1", ""},
      {"select id from 站点 order by $$v$$", "id desc", "4,3,2,1"},
      {"select id from 站点 order by $$v$$", "ID ASC", "1,2,3,4"},
      {"select $$v$$ from 站点 where id=1", "名称", "北京站"},
      {"select id from $$v$$ where id=2", "站点", "2"},
      {"select id from 站点 where mp in ($$v$$)", "'a\\'", GetParam().mysql ? refused : "4"},
      {"select id from 站点 where mp in ($$v$$)", "'a' OR 'b'='b'", refused},
      {"select id from 站点 where mp in ($$v$$)", "'a'||'RTCM3-01'", refused},
      {"select id from 站点 where id=$$v$$", "1 OR 1=1", refused},
      {"select id from 站点 order by $$v$$", "id; drop table 站点", refused},
      {"select id from 站点 order by $$v$$", "id desc, (select 1)", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " with " + c.value);
    auto [sql, err] = ExpandSQLVars(
        c.sql, dialect, [&](std::string_view) { return std::optional<std::string>(c.value); });
    if (c.ids == refused) {
      EXPECT_NE(err, nullptr) << sql;
      continue;
    }
    ASSERT_EQ(err, nullptr) << ostrel::ErrText(err);
    std::string ids;
    for (const SqlRow& row : dbtest::MustRows(*conn, sql))
      ids += (ids.empty() ? "" : ",") + row[0].AsString("");
    EXPECT_EQ(ids, c.ids) << sql;
  }
  EXPECT_EQ(dbtest::MustRows(*conn, "select count(*) from 站点")[0][0].AsString(""), "4");
  dbtest::MustExec(*conn, "drop table 站点");
}

}  // namespace
}  // namespace goutils::dbutils
