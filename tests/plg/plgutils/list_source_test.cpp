// Process variables in the SQL of list sources: the SQL variable rule in the data source's
// dialect, and a statement whose variable may not stand where it does never runs.
#include "plg/plgutils/list_source.h"

#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/utils/factory_vars.h"
#include "test_doc.h"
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
    Set("ls.b", "a\\' OR 1=1 -- \"`");
    Set("ls.n", "2");
  }
  void TearDown() override {
    for (const char* name : {"ls.v", "ls.b", "ls.n"})
      goutils::utils::UnRegisterFactoryVar(ostrel::Value(name));
  }
  static void Set(const char* name, const char* value) {
    goutils::utils::RegisterFactoryVar(ostrel::Value(name), ostrel::Value(value));
  }

  testutil::TempFolder tmp_;
};

// The rule itself is tested where it lives (goutils/db-utils); here: the data source gives
// the dialect and process variables the values.
TEST_F(SqlVarsTest, TheDataSourceGivesTheDialect) {
  struct {
    const char* datasource;
    const char* sql;
    const char* want;  // null: refused
  } cases[] = {
      {"ls-sqlite", "name='$$ls.b$$'", R"(name='a\'' OR 1=1 -- "`')"},
      {"ls-mysql", "name='$$ls.b$$'", R"(name='a\\'' OR 1=1 -- "`')"},
      {"ls-mysql", "id=$$ls.n$$ and $$nope$$", "id=2 and $$nope$$"},
      {"ls-sqlite", "id=$$ls.v$$", nullptr},
  };
  for (const auto& c : cases) {
    auto [got, err] = ReplaceVarsInSQL(c.sql, c.datasource);
    if (c.want == nullptr) {
      EXPECT_NE(err, nullptr) << c.sql;
    } else {
      EXPECT_EQ(err, nullptr) << ostrel::ErrText(err);
      EXPECT_EQ(got, c.want) << c.datasource << ": " << c.sql;
    }
  }
}

// The attack: a variable holding SQL turned a one-row statement into one over every row.
// Now the configuration is refused before any statement runs; a query taken runs as made.
TEST_F(SqlVarsTest, ARefusedVariableRunsNoSQL) {
  {
    myproj::prjdbutils::DAOHelper dao("ls-sqlite");
    ASSERT_FALSE(dao.ExecSQL("create table t(id integer, name text)").err);
    ASSERT_FALSE(dao.ExecSQL("insert into t values(1,'a'),(2,'b')").err);
    (void)dao.Close();  // nothing to commit
  }
  auto [gone, err] = ConfiguredSql(
      testing::Doc(
          R"({"datasource":"ls-sqlite","sql":"delete from t where id=$$ls.v$$ returning id"})"),
      "ls");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("SQL variable ls.v "), std::string::npos) << err->Error();
  auto all = QueryList("ls-sqlite", "select id from t order by id");
  ASSERT_FALSE(all.err) << ostrel::ErrText(all.err);
  EXPECT_EQ(all.value.AsJSONStringEx(false, false), R"([{"id":1},{"id":2}])");
  auto [made, made_err] = ConfiguredSql(
      testing::Doc(R"({"datasource":"ls-sqlite","sql":"select id from t where id=$$ls.n$$"})"),
      "ls");
  ASSERT_FALSE(made_err) << ostrel::ErrText(made_err);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sql, "select id from t where id=2");
  auto one = QueryList(made->datasource, made->sql);
  ASSERT_FALSE(one.err) << ostrel::ErrText(one.err);
  EXPECT_EQ(one.value.AsJSONStringEx(false, false), R"([{"id":2}])");
  // Without "sql" the held query stays; "datasource" defaults to "main".
  EXPECT_FALSE(ConfiguredSql(testing::Doc(R"({"datasource":"ls-sqlite"})"), "ls").value);
  EXPECT_EQ(ConfiguredSql(testing::Doc(R"({"sql":"select 1"})"), "ls").value->datasource, "main");
}

}  // namespace
}  // namespace plg::plgutils
