// The chainable SQL text builder and the add-column statement.
// One table of chains and the texts they append.
#include "goutils/db-utils/sql_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "ostrel/panic.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

struct TextCase {
  std::string name;
  std::function<void(SQLBuilder&)> build;
  std::string want;
};

TEST(SqlBuilderTest, Texts) {
  const std::vector<TextCase> cases = {
      {"select chain",
       [](SQLBuilder& b) {
         b.SelectFields({"a", "b"}).From("t").Where().Equal("a", 1);
       },
       "SELECT a,b FROM t WHERE a=1"},
      {"distinct", [](SQLBuilder& b) { b.SelectDistinctFields({"a"}); }, "SELECT DISTINCT a"},
      {"fields with prefix",
       [](SQLBuilder& b) {
         b.SelecFieldsPrefix("t.", {" a, b ", " \t", "c"});
       },
       "SELECT t.a, t.b, t.c"},
      {"equal null", [](SQLBuilder& b) { b.Equal("f", Value()); }, "f IS NULL"},
      {"not equal", [](SQLBuilder& b) { b.NotEqual("f", 1).Or().NotEqual("g", Value()); },
       "f<>1 OR g IS NOT NULL"},
      {"equal multi or with null",
       [](SQLBuilder& b) {
         b.EqualMultiOr(Value(), {"a", "b"});
       },
       "a=NULL OR b=NULL"},
      {"like or",
       [](SQLBuilder& b) {
         b.LikeOr("%x%", {"a", "b"});
       },
       "a like '%x%' OR b like '%x%'"},
      {"multi or str", [](SQLBuilder& b) { b.EqualFieldMultiOrStr("f", "1,%NULL%", ","); },
       "f='1' OR f is null"},
      {"multi or values",
       [](SQLBuilder& b) {
         b.EqualFieldMultiOr("f", {1, "x"});
       },
       "f=1 OR f='x'"},
      {"multi or texts",
       [](SQLBuilder& b) {
         b.EqualFieldMultiOr_Strlist("f", {"1", "2"});
       },
       "f='1' OR f='2'"},
      {"limit", [](SQLBuilder& b) { b.Limit(0, 20); }, " LIMIT 0, 20 "},
      {"check where and",
       [](SQLBuilder& b) { b.CheckWhereAnd().Equal("a", 1).CheckWhereAnd().Equal("b", 2); },
       " WHERE a=1 AND b=2"},
      {"check and on empty text", [](SQLBuilder& b) { b.CheckAnd(); }, ""},
      {"check where calls back once a where exists",
       [](SQLBuilder& b) {
         b.CheckWhere().Equal("a", 1).CheckWhere([](SQLBuilder& s) { s.Or(); }).Equal("b", 2);
       },
       " WHERE a=1 OR b=2"},
      {"values skip pairs without a text field",
       [](SQLBuilder& b) {
         b.Values(",", "=", {5, "x", "a", 1});
       },
       "a=1"},
      {"equal values",
       [](SQLBuilder& b) {
         b.EqualValues({"a", 1, "b", "x"});
       },
       "a=1 AND b='x'"},
      {"update set",
       [](SQLBuilder& b) {
         b.Update("t").Set({"a", 1, "b", true}).Where();
       },
       "UPDATE t  SET a=1,b=1 WHERE "},
      {"sql values",
       [](SQLBuilder& b) {
         b.WriteSqlValues(",", "=", {"a", "NOW()", "b", "1+1"});
       },
       "a=NOW(),b=1+1"},
      {"begin with", [](SQLBuilder& b) { b.BeginWith("name", "O'B"); }, "name LIKE 'O''B%'"},
      {"contain", [](SQLBuilder& b) { b.Contain("name", "a\\b"); }, "name LIKE '%a\\\\b%'"},
      {"contain in sqlite",
       [](SQLBuilder& b) {
         b.DbType = "sqlite";
         b.Contain("name", "a\\b").And().Equal("x", "c\\d");
       },
       "name LIKE '%a\\b%' AND x='c\\d'"},
      {"order ascending", [](SQLBuilder& b) { b.OrderBy().Ascend("a"); }, " ORDER BY  a "},
      {"order descending", [](SQLBuilder& b) { b.OrderBy().Desc("a"); }, " ORDER BY a DESC"},
      {"comparisons",
       [](SQLBuilder& b) {
         b.Gt("a", 1).And().GtEq("b", 2).And().Lt("c", 3).And().LtEq("d", 4).And().Between("e", 5,
                                                                                           6);
       },
       "a>1 AND b>=2 AND c<3 AND d<=4 AND e BETWEEN 5 AND 6"},
      {"groups and words",
       [](SQLBuilder& b) {
         b.Not().GBegin().IsNull("a").Or().IsNullOrEmpty("b").GEnd().EqualAny().Comma();
       },
       " NOT (a IS NULL OR (b IS NULL OR b='')) 1=1 , "},
      {"joins and free text",
       [](SQLBuilder& b) {
         b.Select()
             .AddAny("*")
             .From("t")
             .LeftJoin("u on t.id=u.id")
             .Condi(" x")
             .AddFmt(" %s=%d", "y", 3);
       },
       "SELECT * FROM t LEFT JOIN u on t.id=u.id x y=3"},
      {"delete", [](SQLBuilder& b) { b.Delete("t").Where().AndEqual("a", 1); },
       "DELETE FROM t  WHERE  AND a=1"},
  };
  for (const auto& c : cases) {
    SQLBuilder b;
    c.build(b);
    EXPECT_EQ(b.String(), c.want) << c.name;
    EXPECT_EQ(b.Len(), static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST(SqlBuilderTest, WhereflagAndReset) {
  SQLBuilder b;
  EXPECT_EQ(b.Whereflag, 0);
  b.Reset("select * from t where a=1");
  EXPECT_EQ(b.Whereflag, 1);
  b.Reset("");
  EXPECT_EQ(b.Whereflag, 0);
  b.Reset("SOMEWHERE");
  EXPECT_EQ(b.Whereflag, 1);
  SQLBuilder other;
  other.Where().Equal("x", 1);
  SQLBuilder target;
  target.Select().Add(other);
  EXPECT_EQ(target.String(), "SELECT  WHERE x=1");
  EXPECT_EQ(target.Whereflag, 0);
  target.GBegin().GBegin().GEnd();
  EXPECT_EQ(target.GroupLevel(), 1);
}

TEST(SqlBuilderTest, OddPairsThrowBeforeWriting) {
  for (auto fn : std::vector<std::function<void(SQLBuilder&)>>{
           [](SQLBuilder& b) { b.Values(",", "=", {"a"}); },
           [](SQLBuilder& b) {
             b.Set({"a", 1, "b"});
           },
           [](SQLBuilder& b) { b.WriteSqlValues(",", "=", {"a"}); }}) {
    SQLBuilder b;
    try {
      fn(b);
      FAIL() << "no panic";
    } catch (const ostrel::Panic& p) {
      EXPECT_EQ(p.Message(), "kv Pairs 长度必须是双数");
    }
    EXPECT_EQ(b.String(), "");
  }
}

TEST(SqlBuilderTest, AddFieldStatement) {
  EXPECT_EQ(MakeAddFieldSQL("t", "age", "int(11)", "0", true, "id"),
            "ALTER TABLE t ADD COLUMN age int(11) NULL  DEFAULT 0 AFTER id;");
  EXPECT_EQ(MakeAddFieldSQL("t", "age", "int(11)", "0", true, "id", "sqlite"),
            "ALTER TABLE t ADD COLUMN age int(11) NULL  DEFAULT 0;");
  EXPECT_EQ(MakeAddFieldSQL("t", "f", "int", "", false, ""), "ALTER TABLE t ADD COLUMN f int;");
  EXPECT_EQ(MakeAddFieldSQL("t", "f", "int", "", true, ""),
            "ALTER TABLE t ADD COLUMN f int NULL ;");
}

}  // namespace
}  // namespace goutils::dbutils
