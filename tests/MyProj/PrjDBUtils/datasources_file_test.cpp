// Data sources registered at start-up from "datasources.json" beside the declaration file.
// The default "main" is added unless the file defines one.
#include "MyProj/PrjDBUtils/datasources_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_db.h"
#include "testutil/files.h"

namespace myproj::prjdbutils {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

using DatasourcesFileTest = testutil::TempFolderTest;

TEST_F(DatasourcesFileTest, LoadsBesideTheDeclarationFile) {
  const std::string dir = Path("conf");
  std::filesystem::create_directories(dir);
  Write(dir + "/datasources.json", R"([
    {"id": "f-lite", "connstring": ")" +
                                       Dir().string() + R"(/f_$dbname$.db",
     "drivername": "sqlite3", "field_prefix": "\"", "field_suffix": "\""},
    {"id": "f-bad", "connstring": "x", "drivername": "oracle"},
    {"id": "f-my", "connstring": "host=db&user=u&password=p&dbname=$dbname$",
     "drivername": "mysql", "dbtype": "mysql"}
  ])");
  const ostrel::Error err = InitDatasources(dir + "/appconf.json");
  EXPECT_EQ(ostrel::ErrText(err), "datasource[f-bad]: unknown driver \"oracle\"");
  auto lite = goutils::dbutils::getDatasourceConfig("f-lite");
  ASSERT_NE(lite, nullptr);
  EXPECT_EQ(lite->dbtype, "sqlite");
  EXPECT_EQ(lite->field_prefix, "\"");
  EXPECT_EQ(goutils::dbutils::getDatasourceConfig("f-bad"), nullptr);
  ASSERT_NE(goutils::dbutils::getDatasourceConfig("f-my"), nullptr);
  EXPECT_EQ(goutils::dbutils::GetDatasourceDriverName("f-my"), "mysql");
  ASSERT_NE(goutils::dbutils::getDatasourceConfig("main"), nullptr);  // the default

  auto opened = goutils::dbutils::OpenDBConnExWithChangeDNA("f-lite", "f-lite", "x");
  ASSERT_EQ(opened.err, nullptr);
  EXPECT_EQ(opened.db->Exec("CREATE TABLE t (a int)").err, nullptr);
  EXPECT_TRUE(std::filesystem::exists(Dir().string() + "/f_x.db"));
}

TEST_F(DatasourcesFileTest, FileErrors) {
  const std::string dir = Dir().string();
  Write(dir + "/obj.json", R"({"list": [{"id": "f-list", "connstring": ":memory:",
                                          "drivername": "sqlite3"}]})");
  EXPECT_EQ(LoadDatasourcesFile(dir + "/obj.json"), nullptr);
  EXPECT_NE(goutils::dbutils::getDatasourceConfig("f-list"), nullptr);
  Write(dir + "/nolist.json", R"({"id": "x"})");
  EXPECT_EQ(ostrel::ErrText(LoadDatasourcesFile(dir + "/nolist.json")),
            dir + "/nolist.json: no list of data sources");
  Write(dir + "/broken.json", "[{");
  EXPECT_NE(LoadDatasourcesFile(dir + "/broken.json"), nullptr);
  EXPECT_NE(LoadDatasourcesFile(dir + "/missing.json"), nullptr);
  // Without a file beside the declaration file nothing fails.
  EXPECT_EQ(InitDatasources(dir + "/nothing-here/appconf.json"), nullptr);
}

}  // namespace
}  // namespace myproj::prjdbutils
