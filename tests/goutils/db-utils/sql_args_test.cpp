// Arguments written into statement texts in place of the "?" marks.
// Quotes, backticks and comments keep their marks.
#include <gtest/gtest.h>

#include "goutils/db-utils/sql_db.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

TEST(SqlArgsTest, MarksOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    ostrel::Args args;
    std::string dialect;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"select ?, ?", {Value(1), Value("a'b\\")}, "mysql", "select 1, 'a''b\\\\'"},
      {"select ?", {Value("a\\")}, "sqlite", "select 'a\\'"},
      {"select '?', \"?\", `?`, ?", {Value(2)}, "mysql", "select '?', \"?\", `?`, 2"},
      {"select 'it''s ?', ?", {Value(3)}, "sqlite", "select 'it''s ?', 3"},
      {"select 'a\\'?', ?", {Value(4)}, "mysql", "select 'a\\'?', 4"},
      {"select ? -- ?\n, ? /* ? */ # ?",
       {Value(5), Value(6)},
       "mysql",
       "select 5 -- ?\n, 6 /* ? */ # ?"},
  };
  for (const auto& c : cases) {
    auto [text, err] = InterpolateArgs(c.sql, c.args, c.dialect);
    EXPECT_EQ(err, nullptr) << c.sql << ": " << ostrel::ErrText(err);
    EXPECT_EQ(text, c.want) << c.sql;
  }
  EXPECT_EQ(ostrel::ErrText(InterpolateArgs("select ?", {}, "mysql").err),
            "sql: expected 1 arguments, got 0");
  EXPECT_EQ(ostrel::ErrText(InterpolateArgs("select ?", {Value(1), Value(2)}, "mysql").err),
            "sql: expected 1 arguments, got 2");
  EXPECT_EQ(ostrel::ErrText(InterpolateArgs("select '?'", {Value(1)}, "mysql").err),
            "sql: expected 0 arguments, got 1");
}

}  // namespace
}  // namespace goutils::dbutils
