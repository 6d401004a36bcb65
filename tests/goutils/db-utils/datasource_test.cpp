// The data-source registry and the handle cache: unknown sources, reuse and reopening of
// handles, changed definitions, checks of definitions and masked passwords.
#include "goutils/db-utils/datasource.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/sql_db.h"
#include "testutil/files.h"

namespace goutils::dbutils {
namespace {

TEST(DatasourceTest, UnknownSource) {
  for (int i = 0; i < 2; i++) {
    auto res = OpenDBConnExWithChangeDNA("conn-x", "ds-x", "db");
    EXPECT_EQ(ostrel::ErrText(res.err), "Datasource[ds-x] not config!");
    EXPECT_EQ(res.db, nullptr);
    ASSERT_NE(res.item, nullptr);
    EXPECT_EQ(res.item->Handle(), nullptr);
    EXPECT_EQ(res.item->id, "conn-x");
  }
  EXPECT_EQ(checkCreateDBConn("conn-x", "other"), OpenDBConnExWithChangeDNA("conn-x", "", "").item);
  EXPECT_EQ(getDatasourceConfig("ds-x"), nullptr);
  EXPECT_EQ(GetDatasourceDriverName("ds-x"), "");
  EXPECT_EQ(GetDatasourceDBType("ds-x"), "");
  EXPECT_EQ(GetDatasourceFieldPrefixAndSuffix("ds-x"), (std::pair<std::string, std::string>{}));
}

using DatasourceFilesTest = testutil::TempFolderTest;

TEST_F(DatasourceFilesTest, HandlesByDatabaseName) {
  const std::string dir = Dir().string();
  ASSERT_EQ(RegisterDatasource({"ds-files", dir + "/h_$dbname$.db", "sqlite3", "", "[", "]"}),
            nullptr);
  EXPECT_EQ(GetDatasourceDBType("ds-files"), "sqlite");
  EXPECT_EQ(GetDatasourceFieldPrefixAndSuffix("ds-files"),
            (std::pair<std::string, std::string>{"[", "]"}));
  auto a = OpenDBConnExWithChangeDNA("c-files", "ds-files", "one");
  ASSERT_EQ(a.err, nullptr);
  auto again = OpenDBConnExWithChangeDNA("c-files", "ds-files", "one");
  EXPECT_EQ(again.db, a.db);
  EXPECT_EQ(again.item, a.item);
  auto b = OpenDBConnExWithChangeDNA("c-files", "ds-files", "two");
  ASSERT_EQ(b.err, nullptr);
  EXPECT_NE(b.db, a.db);
  EXPECT_EQ(b.item, a.item);
  ASSERT_EQ(a.db->Exec("CREATE TABLE t (x int)").err, nullptr);
  ASSERT_EQ(b.db->Exec("CREATE TABLE t (x int)").err, nullptr);  // another file
  EXPECT_TRUE(std::filesystem::exists(dir + "/h_one.db"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/h_two.db"));
  EXPECT_EQ(a.db->Exec("INSERT INTO t VALUES(1)").err, nullptr);  // the first stays open
  ASSERT_EQ(RegisterDatasource({"ds-files2", dir + "/k_$dbname$.db", "sqlite3", "", "", ""}),
            nullptr);
  auto c = OpenDBConnExWithChangeDNA("c-files", "ds-files2", "two");
  ASSERT_EQ(c.err, nullptr);
  EXPECT_NE(c.db, b.db);  // another data source under the same connection id
  EXPECT_EQ(c.item, a.item);
  ASSERT_EQ(c.db->Exec("CREATE TABLE t (x int)").err, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir + "/k_two.db"));
  EXPECT_EQ(a.item->changDNA.load(), 0);
}

TEST_F(DatasourceFilesTest, ChangedDefinitionClosesConnections) {
  const std::string dir = Dir().string();
  ASSERT_EQ(RegisterDatasource({"ds-change", dir + "/c1_$dbname$.db", "sqlite3", "sqlite", "", ""}),
            nullptr);
  auto first = OpenDBConnExWithChangeDNA("ds-change", "ds-change", "x");
  ASSERT_EQ(first.err, nullptr);
  auto conn = NewDBConnWithDriverName(first.db, "sqlite3", "sqlite");
  conn->CloseDBFlag = 0;
  conn->ConfigChangeDNA(&first.item->changDNA);
  EXPECT_FALSE(conn->IsClosed());
  // The same definition again changes nothing.
  ASSERT_EQ(RegisterDatasource({"ds-change", dir + "/c1_$dbname$.db", "sqlite3", "sqlite", "", ""}),
            nullptr);
  EXPECT_FALSE(conn->IsClosed());
  ASSERT_EQ(RegisterDatasource({"ds-change", dir + "/c2_$dbname$.db", "sqlite3", "sqlite", "", ""}),
            nullptr);
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(first.item->Handle(), nullptr);
  auto second = OpenDBConnExWithChangeDNA("ds-change", "ds-change", "x");
  ASSERT_EQ(second.err, nullptr);
  EXPECT_NE(second.db, first.db);
  ASSERT_EQ(second.db->Exec("CREATE TABLE t (x int)").err, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir + "/c2_x.db"));
}

TEST(DatasourceTest, DefinitionsAreChecked) {
  struct Case {
    dbconfig_item def;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"", "x.db", "sqlite3", "", "", ""}, "datasource: no id"},
      {{"bad1", "x", "postgres", "", "", ""}, "datasource[bad1]: unknown driver \"postgres\""},
      {{"bad2", "x.db", "sqlite3", "mysql", "", ""},
       "datasource[bad2]: the driver sqlite3 reads dbtype sqlite, not mysql"},
      {{"bad3", "host=h&passwd=x", "mysql", "", "", ""},
       "datasource[bad3]: mysql: unknown connection setting \"passwd\""},
      {{"bad4", "host=h&port=x", "mysql", "mysql", "", ""},
       "datasource[bad4]: mysql: setting port is no number: \"x\""},
      {{"bad5", "", "sqlite3", "", "", ""}, "datasource[bad5]: sqlite: no database file named"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::ErrText(RegisterDatasource(c.def)), c.err) << c.def.id;
    if (!c.def.id.empty()) {
      EXPECT_EQ(getDatasourceConfig(c.def.id), nullptr);
    }
  }
}

TEST(DatasourceTest, PasswordsAreMasked) {
  const dbconfig_item def{
      "ds-mask", "host=h&user=u&password=s3cr%26t&dbname=$dbname$", "mysql", "", "`", "`"};
  ASSERT_EQ(RegisterDatasource(def), nullptr);
  const std::string shown = getDatasourceConfig("ds-mask")->String();
  EXPECT_EQ(shown,
            "id:ds-mask, drivername:mysql, dbtype:mysql, "
            "connstring:host=h&user=u&password=****&dbname=$dbname$");
  EXPECT_EQ(shown.find("s3cr"), std::string::npos);
}

TEST(DatasourceTest, DefaultMainIsSQLite) {
  const bool made = RegisterDefaultMainDatasource();
  auto main = getDatasourceConfig("main");
  ASSERT_NE(main, nullptr);
  if (made) {
    EXPECT_EQ(main->connstring, "data/$dbname$.db");
    EXPECT_EQ(main->drivername, "sqlite3");
    EXPECT_EQ(main->dbtype, "sqlite");
  }
  EXPECT_FALSE(RegisterDefaultMainDatasource());
  EXPECT_EQ(ReplaceDBName("a/$dbname$/$dbname$.db", "x"), "a/x/x.db");
  EXPECT_EQ(ReplaceDBName("data/$dbname$.db", ""), "data/.db");
}

}  // namespace
}  // namespace goutils::dbutils
