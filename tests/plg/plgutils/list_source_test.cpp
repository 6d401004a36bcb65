// Process variables in the SQL of list sources: quoted literals of the data source's dialect
// wherever the placeholder stands, so a variable cannot change what the query does.
#include "plg/plgutils/list_source.h"

#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/utils/factory_vars.h"
#include "testutil/files.h"

namespace plg::plgutils {
namespace {

class SqlVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    goutils::dbutils::dbconfig_item lite{"ls-sqlite", tmp_.Path("ls.db"), "sqlite3", "sqlite", "",
                                         ""};
    ASSERT_FALSE(goutils::dbutils::RegisterDatasource(lite));
    // Never connected to: only its dialect is read.
    goutils::dbutils::dbconfig_item my{
        "ls-mysql", "host=127.0.0.1&port=1&user=u&dbname=d", "mysql", "mysql", "", ""};
    ASSERT_FALSE(goutils::dbutils::RegisterDatasource(my));
    ASSERT_EQ(goutils::dbutils::GetDatasourceDBType("ls-mysql"), "mysql");
    Set("ls.v", "1 OR 1=1");
    Set("ls.q", "x' OR 'a'='a");
    Set("ls.b", "a\\' OR 1=1 -- \"`");
  }
  void TearDown() override {
    for (const char* name : {"ls.v", "ls.q", "ls.b"})
      goutils::utils::UnRegisterFactoryVar(ostrel::Value(name));
  }
  static void Set(const char* name, const char* value) {
    goutils::utils::RegisterFactoryVar(ostrel::Value(name), ostrel::Value(value));
  }

  testutil::TempFolder tmp_;
};

TEST_F(SqlVarsTest, PlaceholdersBecomeLiteralsOfTheDialect) {
  struct {
    const char* datasource;
    const char* sql;
    const char* want;
  } cases[] = {
      // bare placeholders become quoted literals
      {"ls-sqlite", "select * from t where id=$$ls.v$$", "select * from t where id='1 OR 1=1'"},
      {"ls-sqlite", "id=$$ls.q$$", "id='x'' OR ''a''=''a'"},
      {"ls-mysql", "id=$$ls.b$$", R"(id='a\\'' OR 1=1 -- "`')"},
      // inside a quoted text the value is escaped and the literal stays one
      {"ls-sqlite", "name='$$ls.q$$'", "name='x'' OR ''a''=''a'"},
      {"ls-sqlite", "name='pre-$$ls.q$$-post' and $$ls.v$$",
       "name='pre-x'' OR ''a''=''a-post' and '1 OR 1=1'"},
      {"ls-mysql", R"(name='it\'s $$ls.b$$')", R"(name='it\'s a\\'' OR 1=1 -- "`')"},
      {"ls-sqlite", "name='it''s' and id=$$ls.v$$", "name='it''s' and id='1 OR 1=1'"},
      // quoted names: the quote of the name is doubled
      {"ls-sqlite", R"(select "$$ls.b$$")", R"(select "a\' OR 1=1 -- ""`")"},
      {"ls-mysql", "select `$$ls.b$$`", R"(select `a\' OR 1=1 -- "```)"},
      // comments, unknown and empty names stay
      {"ls-sqlite", "-- $$ls.v$$\nid=$$ls.v$$", "-- $$ls.v$$\nid='1 OR 1=1'"},
      {"ls-sqlite", "/* $$ls.v$$ */ $$nope$$ $$$$", "/* $$ls.v$$ */ $$nope$$ $$$$"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceVarsInSQL(c.sql, c.datasource), c.want) << c.datasource << ": " << c.sql;
  }
}

// The attack: a variable holding SQL turned a one-row query into one over every row.
TEST_F(SqlVarsTest, AnInjectedVariableMatchesNothingOnSQLite) {
  {
    myproj::prjdbutils::DAOHelper dao("ls-sqlite");
    ASSERT_FALSE(dao.ExecSQL("create table t(id integer, name text)").err);
    ASSERT_FALSE(dao.ExecSQL("insert into t values(1,'a'),(2,'b')").err);
    (void)dao.Close();  // nothing to commit
  }
  auto [rows, err] =
      QueryList("ls-sqlite", ReplaceVarsInSQL("select id from t where id=$$ls.v$$", "ls-sqlite"));
  ASSERT_FALSE(err) << ostrel::ErrText(err);
  EXPECT_EQ(rows.AsJSONStringEx(false, false), "[]");
  Set("ls.v", "2");
  auto one =
      QueryList("ls-sqlite", ReplaceVarsInSQL("select id from t where id=$$ls.v$$", "ls-sqlite"));
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.value.AsJSONStringEx(false, false), R"([{"id":2}])");
}

}  // namespace
}  // namespace plg::plgutils
