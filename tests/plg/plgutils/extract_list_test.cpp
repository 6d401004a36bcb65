// The list extractor: its sources, the rewriting of items, delivery only of changed lists,
// the status page, and NewSVArgs of the package.
#include "plg/plgutils/extract_list_plg.h"

#include <gtest/gtest.h>

#include <fstream>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/utils/factory_vars.h"
#include "list_taker.h"
#include "ostrel/strmap.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "plg/plgutils/list_source.h"
#include "plg/plgutils/register.h"
#include "test_doc.h"
#include "testutil/files.h"
#include "url_fixture.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;
using testing::ListTaker;

using testing::Doc;

class ExtractListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plgbase::RegisterPlgBase();
    RegisterPlgUtils();
    testing::RegisterListTaker();
    auto taker = plgbase::PlgCheckReloadFromJSONStr(
        R"({"id":"ex-taker","type":"test.list.taker","conf":{}})");
    ASSERT_FALSE(taker.err);
    taker_ = std::dynamic_pointer_cast<ListTaker>(taker.obj);
  }
  void TearDown() override {
    for (const char* id : {"ex-taker", "ex-1"})
      plgbase::PlgLoadCloseConfEx(id, 0);
  }
  // Loads the extractor "ex-1" with the extra keys, output to the taker, loading at once.
  std::shared_ptr<PlgExtractList> Load(const std::string& keys) {
    auto loaded = plgbase::PlgCheckReloadFromJSONStr(
        R"({"id":"ex-1","type":"utils.extract.list","conf":{"output":"ex-taker",)"
        R"("load-delay-secs":0,"interval":0,)" +
        keys + "}}");
    EXPECT_FALSE(loaded.err) << keys;
    return std::dynamic_pointer_cast<PlgExtractList>(loaded.obj);
  }

  std::shared_ptr<ListTaker> taker_;
};

TEST_F(ExtractListTest, RewritesItemsAndDeliversOnlyChangedLists) {
  auto ex = Load(R"("item-removefields":"a;b","item-renamefields":" c =d",
      "item-templ":{"x":0,"name":"中"},
      "src-json":{"list":[{"a":1,"b":2,"c":3},{"c":4,"x":9}]})");
  ASSERT_TRUE(ex);
  const std::string want = R"([{"d":3,"x":0,"name":"中"},{"x":9,"d":4,"name":"中"}])";
  ASSERT_EQ(taker_->Lists(), std::vector<std::string>{want});
  EXPECT_EQ(ex->LastData(), R"([{"d":3,"x":0,"name":"\u4E2D"},{"x":9,"d":4,"name":"\u4E2D"}])");

  // The same list again is not delivered; a bare array equal after rewriting neither.
  ex->ReloadList(Doc(R"({"list":[{"a":1,"b":2,"c":3},{"c":4,"x":9}]})"));
  ex->ReloadList(Doc(R"([{"c":3},{"c":4,"x":9}])"));
  EXPECT_EQ(taker_->Lists().size(), 1u);
  // One changed field delivers again; an object without "list" delivers nothing.
  ex->ReloadList(Doc(R"([{"c":3},{"c":5,"x":9}])"));
  ex->ReloadList(Doc(R"({"items":[]})"));
  EXPECT_EQ(taker_->Lists().size(), 2u);
}

TEST_F(ExtractListTest, SourcesInOrderOfPreference) {
  testutil::TempFolder tmp;
  const std::string file = tmp.Path("list.json");
  std::ofstream(file) << R"({"list":[{"from":"file"}]})";
  testing::UrlFixture web;
  web.Set("/list", R"([{"from":"url"}])");
  const std::string url = web.Url("/list");
  struct Case {
    std::string keys;
    std::string want;  // empty: nothing delivered
  };
  const Case cases[] = {
      {R"("src-json":[{"from":"json"}],"filename-json":")" + file + "\"", R"([{"from":"json"}])"},
      {R"("src-txtdata":"from,n\ntxt,1")", R"([{"from":"txt","n":"1"}])"},
      {R"("filename-json":")" + file + R"(","url":")" + url + "\"", R"([{"from":"file"}])"},
      {R"("url":")" + url + R"(","allow-insecure-url":1)", R"([{"from":"url"}])"},
      {R"("url":")" + url + "\"", ""},
      {R"("filename-json":")" + tmp.Path("missing.json") + "\"", ""},
  };
  for (const Case& c : cases) {
    plgbase::PlgLoadCloseConfEx("ex-1", 0);
    const std::size_t before = taker_->Lists().size();
    ASSERT_TRUE(Load(c.keys));
    auto lists = taker_->Lists();
    if (c.want.empty()) {
      EXPECT_EQ(lists.size(), before) << c.keys;
    } else {
      ASSERT_EQ(lists.size(), before + 1) << c.keys;
      EXPECT_EQ(lists.back(), c.want) << c.keys;
    }
  }
}

TEST_F(ExtractListTest, SqlOnMainWithEscapedVariables) {
  testutil::TempFolder tmp;
  goutils::dbutils::dbconfig_item ds;
  ds.id = "main";
  ds.drivername = "sqlite3";
  ds.connstring = tmp.Path("main.db");
  ASSERT_FALSE(goutils::dbutils::RegisterDatasource(ds));
  {
    myproj::prjdbutils::DAOHelper dao("main");
    ASSERT_FALSE(dao.ExecSQL("create table st(ID text, Name text)").err);
    ASSERT_FALSE(dao.ExecSQL("insert into st values('a','x'),('b','y')").err);
    (void)dao.Close();  // nothing to commit
  }
  // A variable holding a quote stays inside the literal.
  goutils::utils::RegisterFactoryVar(ostrel::Value("ex.name"), ostrel::Value("x' or '1'='1"));
  ASSERT_TRUE(Load(R"("sql":"select ID, Name from st where Name<>'$$ex.name$$' order by ID")"));
  ASSERT_EQ(taker_->Lists().size(), 1u);
  EXPECT_EQ(taker_->Lists().back(), R"([{"id":"a","name":"x"},{"id":"b","name":"y"}])");
  EXPECT_EQ(ReplaceVarsInSQL("v='$$ex.name$$' and $$nope$$", "main").value,
            "v='x'' or ''1''=''1' and $$nope$$");
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("ex.name"));
}

TEST_F(ExtractListTest, ExtractorFeedsExtractorAndReleaseStops) {
  auto second = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"ex-2","type":"utils.extract.list","conf":{"output":"ex-taker"}})");
  ASSERT_FALSE(second.err);
  auto ex = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"ex-1","type":"utils.extract.list","conf":{"output":"ex-2","load-delay-secs":0,
          "item-templ":"{\"k\":1}","src-json":[{"a":1}]}})");
  ASSERT_FALSE(ex.err);
  EXPECT_EQ(taker_->Lists(), std::vector<std::string>{R"([{"a":1,"k":1}])"});
  auto plug = std::dynamic_pointer_cast<PlgExtractList>(ex.obj);
  EXPECT_EQ(plug->String(), "PlgExtractList-ex-1");
  EXPECT_EQ(ostrel::ErrText(plug->OnObjectNotify({}, 2, ostrel::Value(1)).err), "非法的JSON配置");
  plgbase::PlgLoadCloseConfEx("ex-1", 0);
  EXPECT_TRUE(plug->IsRelease());
  plgbase::PlgLoadCloseConfEx("ex-2", 0);
}

TEST_F(ExtractListTest, StatusPage) {
  // The source plug-in resolves, so the load asks it (it answers nothing) and no other source.
  auto ex = Load(R"("srcPlg":"ex-taker","srcPlgArgs":"k=v","sql":"select 1",
      "datasource":"nosuch","url":"https://u:secret@example.invalid/l","filename-json":"l.json")");
  ASSERT_TRUE(ex);
  struct Page {
    bool written;
    std::string type;
    std::string body;
  };
  auto status = [&](const std::string& query) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/ex-1/status?" + query);
    plgnet::PlgHttpRec rec(&w, &r);
    (void)ex->OnHttpStatus(rec);  // writes its reply itself
    return Page{w.Written(), w.sent.Get("Content-Type"), w.body};
  };

  const Page json = status("type=99&json=1");
  EXPECT_NE(json.body.find("\n  \""), std::string::npos) << "indented: " << json.body;
  SuperValue s = Doc(json.body);
  EXPECT_EQ(s.AsInt64("templ-parse-ver", -1), 0);
  EXPECT_EQ(s.StringByName("srcPlg", "").rfind("[ex-taker]", 0), 0u) << json.body;
  EXPECT_EQ(s.StringByName("srcPlgArgs", ""), "k=v");
  EXPECT_EQ(s.StringByName("sql", ""), "[nosuch]:select 1");
  EXPECT_EQ(s.StringByName("url", "").find("secret"), std::string::npos) << json.body;
  EXPECT_NE(s.StringByName("url", "").find("example.invalid/l"), std::string::npos);
  EXPECT_EQ(s.StringByName("file", ""), "l.json");
  EXPECT_TRUE(s.Exists("now"));
  const Page record = status("type=99");
  EXPECT_EQ(record.type, "text/html; charset=utf-8");
  EXPECT_NE(record.body.find("srcPlgArgs"), std::string::npos);
  plgbase::PlgLoadCloseConfEx("ex-taker", 0);
  EXPECT_FALSE(Doc(status("type=99&json=1").body).Exists("srcPlg")) << "source released";

  ex->LogWarnMessage("w%d", 7);
  EXPECT_NE(status("type=98").body.find("w7"), std::string::npos);
  EXPECT_EQ(status("type=98&searchval=zz").body.find("w7"), std::string::npos);
  EXPECT_FALSE(status("type=1").written);
  ex->ReloadList(Doc(R"([{"a":"中"}])"));
  EXPECT_EQ(status("type=2").body, ex->LastData());
  EXPECT_EQ(ex->LastData(), R"([{"a":"\u4E2D"}])");

  const Page menu = status("");
  EXPECT_EQ(menu.type, "text/html; charset=utf-8");
  EXPECT_EQ(menu.body,
            "<div><a href=\"status?type=99\">status</a></div>\n"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>\n"
            "<div><a href=\"status?type=2\">lastRaw</a></div>\n");
}

TEST(NewSVArgsTest, FirstArgumentAsDocument) {
  auto given = std::make_shared<SuperValue>(Doc(R"({"a":1})"));
  EXPECT_EQ(NewSVArgs(false, {ostrel::Value(given)}).value, given) << "the same document";
  auto map = std::make_shared<ostrel::StrMap>();
  map->Set("k", "v");
  struct Case {
    ostrel::Value arg;
    std::string want;  // compact JSON; empty: no document
    bool err = false;
  };
  const Case cases[] = {
      {ostrel::Value("a=1&b=x%20y"), R"({"a":"1","b":"x y"})"},
      {ostrel::Value("a="), ""},
      {ostrel::Value("{}"), ""},
      {ostrel::Value("[1,2]"), "[1,2]"},
      {ostrel::Value("{bad}"), "", true},
      {ostrel::Value("plain"), ""},
      {ostrel::Value(7), ""},
      {ostrel::Value(map), R"({"k":"v"})"},
  };
  for (const Case& c : cases) {
    auto [doc, err] = NewSVArgs(true, {c.arg});
    EXPECT_EQ(err != nullptr, c.err) << c.want;
    EXPECT_EQ(doc ? doc->AsJSONStringEx(false, false) : "", c.want);
  }
  EXPECT_FALSE(NewSVArgs(false, {}).value);
}

}  // namespace
}  // namespace plg::plgutils
