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
      {"or", "1 OR 1=1"}, {"q", "x' OR 'a'='a"}, {"b", "a\\' OR 1=1 -- \"`"}, {"n", "42"},
      {"neg", "-1"},      {"ids", "1, 2,3"},     {"col", "t.name"},           {"slash", "a\\"},
      {"empty", ""},      {"word", "DESC"},      {"dq", "\\\" OR 1=1 #"}};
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
  for (std::string_view v : {"0", "42", "-1.5", ".5", "2e3", "1E-2", " 7 ", "1,2", "1, 2 ,3", "t",
                             "_x1", "db.t", "2024_log", "t.c.d", "1\n"}) {
    EXPECT_TRUE(IsSQLBareValue(v)) << v;
  }
  for (std::string_view v : {"",         " ",   "-",   "1e+", "-x",  "+1",   "1,",   ",1",
                             "1,,2",     "1,a", "a,b", "a b", "a.",  ".a",   "a..b", "a-b",
                             "1 OR 1=1", "a'b", "a;",  "a--", "`a`", "名称", "a\nb", "1\x01"}) {
    EXPECT_FALSE(IsSQLBareValue(v)) << v;
  }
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

}  // namespace
}  // namespace goutils::dbutils
