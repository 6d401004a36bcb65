// SQL literals of every value kind in both dialects, text escaping and identifier checks.
// One table of values and their literals in the MySQL and SQLite dialects.
#include "goutils/db-utils/sql_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace goutils::dbutils {
namespace {

using ostrel::Value;
using namespace std::string_literals;

struct LiteralCase {
  Value value;
  std::string mysql;
  std::string sqlite;
};

TEST(SqlLiteralTest, LiteralOfEachKind) {
  const ostrel::Time t = ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 0, ostrel::Location::UTC());
  const ostrel::Time half =
      ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 500000000, ostrel::Location::UTC())
          .In(ostrel::Location::Fixed("X", 8 * 3600));
  const std::vector<LiteralCase> cases = {
      {Value(), "NULL", "NULL"},
      {Value("it's"), "'it''s'", "'it''s'"},
      {Value("a\\b"), "'a\\\\b'", "'a\\b'"},
      {Value("q\"\n\0z"s), "'q\"\n\0z'"s, "'q\"\n'||char(0)||'z'"},
      {Value(std::string("\xff")), "'\xEF\xBF\xBD'", "'\xEF\xBF\xBD'"},
      {Value(short{5}), "'5'", "'5'"},
      {Value::Int32(7), "'7'", "'7'"},
      {Value::Int64(7), "7", "7"},
      {Value(static_cast<signed char>(-3)), "-3", "-3"},
      {Value(-3), "-3", "-3"},
      {Value(7u), "'7'", "'7'"},
      {Value(std::uint64_t{18446744073709551615u}), "'18446744073709551615'",
       "'18446744073709551615'"},
      {Value(1.5), "1.500000", "1.500000"},
      {Value(2.5f), "2.500000", "2.500000"},
      {Value(1e-7), "1e-07", "1e-07"},
      {Value(1e-7f), "1e-07", "1e-07"},
      {Value(0.1f), "0.100000", "0.100000"},
      {Value(0.1 + 0.2), "0.30000000000000004", "0.30000000000000004"},
      {Value(-1.5e300), "-1.5e+300", "-1.5e+300"},
      {Value(123456789012345.0), "123456789012345.000000", "123456789012345.000000"},
      {Value(1e15), "1e+15", "1e+15"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NULL", "NULL"},
      {Value(-std::numeric_limits<double>::infinity()), "NULL", "NULL"},
      {Value(true), "1", "1"},
      {Value(false), "0", "0"},
      {Value(ostrel::Bytes::Copy(std::string_view("\x0a\xff", 2))), "0x0AFF", "X'0AFF'"},
      {Value(ostrel::Bytes()), "X''", "X''"},
      {Value(t), "'2024-10-24 16:43:45'", "'2024-10-24 16:43:45'"},
      {Value(half), "'2024-10-25 00:43:45.5'", "'2024-10-25 00:43:45.5'"},
      {Value(ostrel::Duration(1500000000)), "'1.5s'", "'1.5s'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToSQLValEx(c.value, "mysql"), c.mysql) << c.mysql;
    EXPECT_EQ(ToSQLValEx(c.value, "sqlite"), c.sqlite) << c.sqlite;
    EXPECT_EQ(ToSQLVal(c.value), c.mysql);
  }
}

TEST(SqlLiteralTest, EscapingByDialect) {
  struct Case {
    std::string dbtype;
    std::string quote;
    std::string backslash;
  };
  const std::vector<Case> cases = {
      {"mssql", "it''s", "a\\b"},   {"sqlite", "it''s", "a\\b"}, {"mysql", "it''s", "a\\\\b"},
      {"MSSQL", "it''s", "a\\\\b"}, {"", "it''s", "a\\\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeSQLStr("it's", c.dbtype), c.quote) << c.dbtype;
    EXPECT_EQ(EscapeSQLStr("a\\b", c.dbtype), c.backslash) << c.dbtype;
  }
  EXPECT_EQ(EscapeMSSQLStr("x\xc3"), "x\xEF\xBF\xBD");
  EXPECT_EQ(EscapeMSSQLStr("a\0b"s), "a\0b"s);
  EXPECT_EQ(EscapeSQLiteStr("it's\0"s), "it''s'||char(0)||'");
}

TEST(SqlLiteralTest, Identifiers) {
  for (std::string_view ok : {"a", "_a1", "Name_2", "A"})
    EXPECT_TRUE(IsSQLIdentifier(ok)) << ok;
  for (std::string_view bad : {"", "1a", "a b", "a;", "a`", "a-b", "名字", " a", "a.b"}) {
    EXPECT_FALSE(IsSQLIdentifier(bad)) << bad;
  }
  EXPECT_TRUE(IsSQLTableName("db.t"));
  EXPECT_TRUE(IsSQLTableName("t"));
  EXPECT_FALSE(IsSQLTableName("db.t.x"));
  EXPECT_FALSE(IsSQLTableName("t;drop table x"));
  EXPECT_FALSE(IsSQLTableName(".t"));
}

}  // namespace
}  // namespace goutils::dbutils
