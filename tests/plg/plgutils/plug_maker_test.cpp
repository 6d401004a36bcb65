// The plug-in maker: declarations from templates that rows cannot inject into, the passes of
// rows to plug-ins from every source, the extractor feeding it, and its status page.
#include "plg/plgutils/plug_maker_plg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/wheel_test_clock.h"
#include "list_taker.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "plg/plgutils/register.h"
#include "test_doc.h"
#include "testutil/files.h"
#include "testutil/threads.h"
#include "url_fixture.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;

using testing::Doc;

constexpr std::string_view kTempl =
    R"({"id":"$$id$$","type":"utils.sync.map","conf":{"name":"$$name$$","n":"$$[n]$$"}})";

TEST(MakerTemplateTest, RowValuesCannotAddKeys) {
  struct Case {
    std::string templ;
    int ver;
    std::string row;
    std::string want;
  };
  const Case cases[] = {
      {std::string(kTempl), 0, R"({"id":"m1","name":"a","n":5})",
       R"({"id":"m1","type":"utils.sync.map","conf":{"name":"a","n":5}})"},
      {std::string(kTempl), 0, R"({"id":"m1","name":"a","n":""})",
       R"({"id":"m1","type":"utils.sync.map","conf":{"name":"a","n":{}}})"},
      {std::string(kTempl), 0, R"({"id":"m1","name":"x\",\"type\":\"evil","n":"q\"}"})",
       R"({"id":"m1","type":"utils.sync.map","conf":{"name":"x\",\"type\":\"evil","n":"q\"}"}})"},
      {std::string(kTempl), 0, R"({"id":"m1","name":"$$[n]$$","n":[1]})",
       R"({"id":"m1","type":"utils.sync.map","conf":{"name":"$$[n]$$","n":[1]}})"},
      {R"({"id":"[id]","type":"[t]"})", 1, R"({"id":"m2\"x","t":"NONE"})",
       R"({"id":"m2\"x","type":"NONE"})"},
      // a template held as a string inside the template: the value stays one string there
      {R"({"id":"$$id$$","type":"t","conf":{"conf_templ":"{\"name\":\"$$name$$\"}"}})", 0,
       R"({"id":"m1","name":"x\",\"sql\":\"select 1"})",
       R"({"id":"m1","type":"t","conf":{"conf_templ":"{\"name\":\"x\\\",\\\"sql\\\":\\\"select 1\"}"}})"},
  };
  for (const Case& c : cases) {
    auto [text, terr] = ExpandTemplate(c.templ, Doc(c.row), c.ver);
    ASSERT_FALSE(terr) << c.row;
    EXPECT_EQ(text, c.want) << c.row;
    auto [decl, err] = myproj::wrapper::NewSVFromBuf(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(decl->Count(),
              Doc(c.templ.find("[id]") != std::string::npos ? R"({"id":1,"type":1})"
                                                            : R"({"id":1,"type":1,"conf":1})")
                  .Count());
  }
}

TEST(MakerTemplateTest, ProcessVariablesOfTheTemplate) {
  goutils::utils::RegisterFactoryVar(ostrel::Value("mk.q"), ostrel::Value(R"(a"b)"));
  goutils::utils::RegisterFactoryVar(ostrel::Value("mk.obj"), ostrel::Value(R"({"k":1})"));
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"a":"$$mk.q$$"})", R"({"a":"a\"b"})"},
      {R"({"a":"$$mk.obj.object$$"})", R"({"a":{"k":1}})"},
      {R"({"a":$$mk.obj.object$$})", R"({"a":$$mk.obj.object$$})"},
      {R"({"a":"\"$$mk.obj.object$$\""})", R"({"a":"\"$$mk.obj.object$$\""})"},
      {R"({"a":"$$nope$$","b":"$$mk.q$$"})", R"({"a":"$$nope$$","b":"a\"b"})"},
      {R"({"a":"$$$$","b":"$$mk.q$$"})", R"({"a":"$$$$","b":"$$mk.q$$"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExpandTemplate(c.in, SuperValue(), 0).value, c.want) << c.in;
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("mk.q"));
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("mk.obj"));
}

// Rows are data: a row value naming a process variable stays that text in every template
// syntax, while the template's own variables are put in. A row field wins over a variable
// of the same name.
TEST(MakerTemplateTest, RowValuesAreNeverExpanded) {
  goutils::utils::RegisterFactoryVar(ostrel::Value("mk.pw"), ostrel::Value("hunter2"));
  goutils::utils::RegisterFactoryVar(ostrel::Value("name"), ostrel::Value("from-var"));
  struct Case {
    std::string templ;
    int ver;
    std::string want;
  };
  const std::string row = R"({"id":"r1","name":"$$mk.pw$$","n":"$$mk.pw.object$$"})";
  const Case cases[] = {
      {R"({"id":"$$id$$","conf":{"name":"$$name$$","pw":"$$mk.pw$$"}})", 0,
       R"({"id":"r1","conf":{"name":"$$mk.pw$$","pw":"hunter2"}})"},
      {R"({"id":"$$id$$","conf":{"n":"$$[n]$$"}})", 0,
       R"({"id":"r1","conf":{"n":"$$mk.pw.object$$"}})"},
      {R"({"id":"[id]","conf":{"name":"[name]","pw":"$$mk.pw$$"}})", 1,
       R"({"id":"r1","conf":{"name":"$$mk.pw$$","pw":"hunter2"}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExpandTemplate(c.templ, Doc(row), c.ver).value, c.want) << c.templ;
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("mk.pw"));
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("name"));
}

// Data sources of each dialect for the SQL fields of templates; nothing opens them.
void RegisterTemplateDatasources() {
  testutil::TempFolder tmp;
  for (const auto& [id, driver, conn] :
       {std::tuple{"mk-lite", "sqlite3", tmp.Path("never-opened.db")},
        std::tuple{"mk-maria", "mysql", std::string("host=127.0.0.1&port=1&user=u&dbname=d")}}) {
    goutils::dbutils::dbconfig_item ds;
    ds.id = id;
    ds.drivername = driver;
    ds.connstring = conn;
    ASSERT_FALSE(goutils::dbutils::RegisterDatasource(ds));
  }
}

// SQL fields of a template keep their process variables for the made plug-in's SQL rule, in
// both template syntaxes; a row value enters SQL only when it cannot change the statement.
TEST(MakerTemplateTest, SqlFieldsKeepTheirVariables) {
  RegisterTemplateDatasources();
  goutils::utils::RegisterFactoryVar(ostrel::Value("mk.v"), ostrel::Value("1 OR 1=1"));
  struct Case {
    std::string templ;
    int ver;
    std::string row;
    std::string want;  // empty: the row is refused, naming the field
  };
  const Case cases[] = {
      {R"j({"id":"$$id$$","conf":{"sql":"select * from t where k=$$n$$ and v=$$mk.v$$","x":"$$mk.v$$"}})j",
       0, R"j({"id":"r1","n":5})j",
       R"j({"id":"r1","conf":{"sql":"select * from t where k=5 and v=$$mk.v$$","x":"1 OR 1=1"}})j"},
      {R"j({"id":"[id]","conf":{"sql":"select * from [tb] where v='$$mk.v$$'"}})j", 1,
       R"j({"id":"r1","tb":"db.t"})j",
       R"j({"id":"r1","conf":{"sql":"select * from db.t where v='$$mk.v$$'"}})j"},
      {R"j({"id":"$$id$$","conf":{"sql":"select * from t where k in ($$n$$)"}})j", 0,
       R"j({"id":"r1","n":"1,2"})j",
       R"j({"id":"r1","conf":{"sql":"select * from t where k in (1,2)"}})j"},
      {R"j({"id":"$$id$$","conf":{"sql":"select * from t where k=$$n$$"}})j", 0,
       R"j({"id":"r1","n":"1 OR 1=1"})j", ""},
      {R"j({"id":"$$id$$","conf":{"datasource":"mk-lite","sql":"select * from t where k='$$n$$'"}})j",
       0, R"j({"id":"r1","n":"x' OR 'a'='a"})j",
       R"j({"id":"r1","conf":{"datasource":"mk-lite","sql":"select * from t where k='x'' OR ''a''=''a'"}})j"},
      {R"j({"id":"[id]","conf":{"sql":"select * from [n]"}})j", 1, R"j({"id":"r1","n":"t; drop"})j",
       ""},
      {R"j({"id":"$$id$$","conf":{"sql":"select 1-$$n$$"}})j", 0, R"j({"id":"r1","n":-1})j",
       R"j({"id":"r1","conf":{"sql":"select 1- -1"}})j"},
  };
  for (const Case& c : cases) {
    auto [text, err] = ExpandTemplate(c.templ, Doc(c.row), c.ver);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.row << " gave " << text;
      EXPECT_NE(err->Error().find("field n goes into SQL text"), std::string::npos) << err->Error();
    } else {
      ASSERT_FALSE(err) << c.templ << ": " << err->Error();
      EXPECT_EQ(text, c.want) << c.templ;
    }
  }
  // The bracket syntax puts variables in when the template is configured: not in SQL.
  EXPECT_EQ(ExpandTemplateVars(R"j({"sql":"id=$$mk.v$$","x":"$$mk.v$$"})j"),
            R"j({"sql":"id=$$mk.v$$","x":"1 OR 1=1"})j");
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("mk.v"));
}

// The SQL made for a row: the "sql" of the declaration's conf, or of the template it holds.
std::string MadeSql(const std::string& decl, bool in_template) {
  auto conf = Doc(decl).ValueByName("conf");
  if (!conf) return "";
  if (!in_template) return conf->AsString("sql", "");
  return Doc(conf->AsString("conf_templ", "")).AsString("sql", "");
}

// Row values inside quotes of an SQL field are data: escaped for the dialect of the data source
// beside the field, wherever that is written (before or after, from the row, in a template held
// as a text), so they select their rows; comments keep the placeholder.
TEST(MakerTemplateTest, RowValuesInsideQuotesAreEscapedForTheDataSource) {
  RegisterTemplateDatasources();
  // "main" as the program's start-up makes it when no definition names it: SQLite.
  (void)goutils::dbutils::RegisterDefaultMainDatasource();  // false: a test registered one
  ASSERT_EQ(goutils::dbutils::GetDatasourceDBType("main"), "sqlite");
  struct Case {
    std::string templ;
    int ver;
    std::string row;
    std::string sql;  // the SQL made
    bool in_template = false;
  };
  const std::string lite = R"j({"id":"$$id$$","conf":{"datasource":"mk-lite","sql":"%s"}})j";
  const std::string maria = R"j({"id":"$$id$$","conf":{"sql":"%s","datasource":"mk-maria"}})j";
  auto with = [](const std::string& templ, const std::string& sql) {
    return ostrel::Sprintf(templ, sql);
  };
  const Case cases[] = {
      {with(lite, "select id from t where mp='$$mp$$'"), 0, R"({"id":"r1","mp":"RTCM3-01"})",
       "select id from t where mp='RTCM3-01'"},
      {with(maria, "select id from t where mp='$$mp$$'"), 0, R"({"id":"r1","mp":"Station A"})",
       "select id from t where mp='Station A'"},
      {with(lite, "select id from t where mp='[mp]'"), 1, R"({"id":"r1","mp":"北京站"})",
       "select id from t where mp='北京站'"},
      {with(lite, "select id from t where mp='$$mp$$'"), 0, R"({"id":"r1","mp":"it's a\\"})",
       "select id from t where mp='it''s a\\'"},
      {with(maria, "select id from t where mp='$$mp$$'"), 0, R"({"id":"r1","mp":"it's a\\"})",
       "select id from t where mp='it''s a\\\\'"},
      // No data source beside the field: "main"'s dialect.
      {R"j({"id":"$$id$$","conf":{"sql":"select id from t where mp='$$mp$$'"}})j", 0,
       R"({"id":"r1","mp":"it's a\\"})", "select id from t where mp='it''s a\\'"},
      {R"j({"id":"$$id$$","conf":{"datasource":"$$ds$$","sql":"x='$$mp$$'"}})j", 0,
       R"({"id":"r1","ds":"mk-maria","mp":"a\\"})", "x='a\\\\'"},
      {with(lite, "x in ($$mps$$)"), 0, R"({"id":"r1","mps":"'RTCM3-01','RTCM3-02'"})",
       "x in ('RTCM3-01','RTCM3-02')"},
      {with(maria, "x in ($$mps$$)"), 0, R"({"id":"r1","mps":"'a\\''"})", ""},
      {with(lite, "select 1 /* $$mp$$ */ where x=$$n$$"), 0, R"({"id":"r1","mp":"*/ drop","n":2})",
       "select 1 /* $$mp$$ */ where x=2"},
      {with(maria, "order by $$col$$"), 0, R"({"id":"r1","col":"名称 desc"})",
       "order by 名称 desc"},
      {R"j({"id":"$$id$$","conf":{"conf_templ":"{\"datasource\":\"mk-maria\",\"sql\":\"x='$$mp$$'\"}"}})j",
       0, R"({"id":"r1","mp":"it's\\"})", "x='it''s\\\\'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ + " with " + c.row);
    auto [text, err] = ExpandTemplate(c.templ, Doc(c.row), c.ver);
    if (c.sql.empty()) {
      ASSERT_TRUE(err) << text;
      EXPECT_NE(err->Error().find("goes into SQL text outside quotes"), std::string::npos)
          << err->Error();
      continue;
    }
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(MadeSql(text, c.in_template), c.sql) << text;
  }
}

class MakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plgbase::RegisterPlgBase();
    RegisterPlgUtils();
    testing::RegisterListTaker();
  }
  void TearDown() override {
    for (const char* id : {"mk", "mk-b", "mk-src", "mk-ex", "mk-other", "r1", "r2", "r3"})
      plgbase::PlgLoadCloseConfEx(id, 0);
  }
  std::shared_ptr<DbPlglMakerMix> Load(const std::string& keys, const std::string& id = "mk") {
    auto loaded = plgbase::PlgCheckReloadFromJSONStr(
        R"({"id":")" + id +
        R"(","type":"utils.plug.maker.mix","conf":{"load-delay-secs":0,"interval":0,)"
        R"("conf_templ":")" +
        ostrel::EscapeJsonStrSimple(kTempl) + "\"," + keys + "}}");
    EXPECT_FALSE(loaded.err) << keys;
    return std::dynamic_pointer_cast<DbPlglMakerMix>(loaded.obj);
  }
  static bool Live(const char* id) { return plgbase::FindPluginByID(id) != nullptr; }
  static bool Warned(DbPlglMakerMix& mk, std::string_view text) {
    bool warned = false;
    mk.MsgList()->Range([&](const ostrel::Args& e) {
      warned |= ostrel::GetStrValue(e.front(), "").find(text) != std::string::npos;
      return true;
    });
    return warned;
  }
};

TEST_F(MakerTest, RowsMakeReconfigureAndClosePlugins) {
  auto mk = Load(R"("src-json":[{"id":"r1","name":"a","n":1},{"id":"r2","name":"b","n":2}])");
  ASSERT_TRUE(mk);
  ASSERT_TRUE(Live("r1") && Live("r2"));
  const auto first = mk->Info("r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->confstr, R"({"id":"r1","type":"utils.sync.map","conf":{"name":"a","n":1}})");

  // The same rows load nothing; a plug-in closed elsewhere is loaded again.
  plgbase::PlgLoadCloseConfEx("r2", 0);
  const int msgs = mk->MsgList()->Count();
  EXPECT_EQ(
      mk->ApplyRows(Doc(R"({"list":[{"id":"r1","name":"a","n":1},{"id":"r2","name":"b","n":2}]})")),
      2);
  EXPECT_TRUE(Live("r2"));
  EXPECT_EQ(mk->Info("r1")->uptime, first->uptime);
  EXPECT_EQ(mk->MsgList()->Count(), msgs + 1) << "one pass message for the reload of r2";

  // A changed row is reloaded, a disabled one and a vanished one are closed, a "NONE" row
  // closes its plug-in once and keeps its record.
  EXPECT_EQ(mk->ApplyRows(Doc(R"([{"id":"r1","name":"A","n":1},{"id":"r2","__plug_disable":1},
                                   {"id":"r3","name":"c","n":3}])")),
            2);
  EXPECT_NE(mk->Info("r1")->confstr.find(R"("name":"A")"), std::string::npos);
  EXPECT_FALSE(Live("r2"));
  EXPECT_FALSE(mk->Info("r2"));
  EXPECT_TRUE(Live("r3"));

  // With checkremove-flag 0 a vanished row keeps its plug-in.
  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"checkremove-flag":0})")));
  mk->ReloadList(Doc(R"([{"id":"r1","name":"A","n":1}])"));
  EXPECT_TRUE(Live("r3"));

  // An empty template uses rows as they are: a "NONE" row closes its plug-in once and keeps
  // its record, so it is not loaded again.
  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"conf_templ":"","checkremove-flag":1})")));
  mk->ReloadList(Doc(R"([{"id":"r3","type":"NONE"}])"));
  EXPECT_FALSE(Live("r3"));
  const auto none = mk->Info("r3");
  ASSERT_TRUE(none);
  mk->ReloadList(Doc(R"([{"id":"r3","type":"NONE"}])"));
  EXPECT_EQ(mk->Info("r3")->uptime, none->uptime);
}

TEST_F(MakerTest, AllowTypesRefusesOtherTypesNoneIncluded) {
  auto mk = Load(R"("allow-types":["utils.app.ctrl"],"src-json":[{"id":"r1","name":"a","n":1}])");
  ASSERT_TRUE(mk);
  EXPECT_FALSE(Live("r1"));
  EXPECT_FALSE(mk->Info("r1"));

  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"allow-types":["utils.sync.map"],"conf_templ":"","interval":0,
                              "checkremove-flag":0})")));
  mk->ReloadList(Doc(R"([{"id":"r1","type":"utils.sync.map","conf":{}}])"));
  ASSERT_TRUE(Live("r1"));
  mk->ReloadList(Doc(R"([{"id":"r1","type":"NONE"}])"));
  EXPECT_TRUE(Live("r1")) << "a NONE row is a type like any other";
  bool warned = false;
  mk->MsgList()->Range([&](const ostrel::Args& e) {
    warned |= ostrel::GetStrValue(e.front(), "").find("type NONE is not in allow-types") !=
              std::string::npos;
    return true;
  });
  EXPECT_TRUE(warned);
}

// The attack: a row naming a plug-in of another declaration replaced or closed it.
TEST_F(MakerTest, RowsNamingAnotherDeclarationsIdAreRefused) {
  auto other =
      plgbase::PlgCheckReloadFromJSONStr(R"({"id":"mk-other","type":"utils.sync.map","conf":{}})");
  ASSERT_FALSE(other.err);
  auto mk = Load(R"("src-json":[{"id":"r1","name":"a","n":1}])");
  ASSERT_TRUE(mk);
  ASSERT_TRUE(Live("r1"));
  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"conf_templ":""})")));
  for (
      const char* rows :
      {R"([{"id":"r1","type":"utils.sync.map","conf":{}},{"id":"mk-other","type":"utils.app.ctrl","conf":{}}])",
       R"([{"id":"r1","type":"utils.sync.map","conf":{}},{"id":"mk-other","type":"NONE"}])",
       R"([{"id":"r1","type":"utils.sync.map","conf":{}},{"id":"mk","type":"NONE"}])"}) {
    mk->ReloadList(Doc(rows));
    EXPECT_EQ(plgbase::FindPluginByID("mk-other"), other.obj) << rows;
    EXPECT_TRUE(Live("mk")) << rows;
    EXPECT_FALSE(mk->Info("mk-other")) << rows;
  }
  bool warned = false;
  mk->MsgList()->Range([&](const ostrel::Args& e) {
    warned |=
        ostrel::GetStrValue(e.front(), "").find("id mk-other belongs to another declaration") !=
        std::string::npos;
    return true;
  });
  EXPECT_TRUE(warned);

  // Its own plug-ins stay its own: closed by a NONE row, made again by a later row, also
  // after the maker itself was loaded anew.
  mk->ReloadList(Doc(R"([{"id":"r1","type":"NONE"}])"));
  EXPECT_FALSE(Live("r1"));
  mk->ReloadList(Doc(R"([{"id":"r1","type":"utils.sync.map","conf":{}}])"));
  EXPECT_TRUE(Live("r1"));
  plgbase::PlgLoadCloseConfEx("mk", 0);
  auto again = Load(R"("src-json":[{"id":"r1","name":"b","n":2}])");
  ASSERT_TRUE(again);
  EXPECT_NE(again->Info("r1")->confstr.find(R"("name":"b")"), std::string::npos);
}

// The attack: a row value naming a process variable was inserted as text, and the made
// plug-in put the variable's value in (a password into a URL it dialled).
TEST_F(MakerTest, RowValuesHoldingVariableMarksAreRefused) {
  auto mk = Load(
      R"("src-json":[{"id":"r1","name":"ok","n":1},{"id":"r2","name":"p=$$db.pass$$","n":2}])");
  ASSERT_TRUE(mk);
  EXPECT_TRUE(Live("r1"));
  EXPECT_FALSE(Live("r2"));
  EXPECT_FALSE(mk->Info("r2"));
  EXPECT_TRUE(Warned(*mk, "row 2 (id r2) skipped: field name holds \"$$\""));

  // Rows used as declarations are data too, down to their nested values.
  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"conf_templ":""})")));
  mk->ReloadList(Doc(R"([{"id":"r1","type":"utils.sync.map","conf":{"a":{"b":"$$db.pass$$"}}}])"));
  EXPECT_FALSE(Live("r1")) << "the refused row counts as gone";
  EXPECT_TRUE(Warned(*mk, "row 1 (id r1) skipped: field conf holds \"$$\""));
}

// Confinement between makers: a maker cannot take an id another maker made, until that maker
// is closed and no plug-in runs under the id any more; then the id is free.
TEST_F(MakerTest, AnIdPassesToAnotherMakerOnlyOnceItsMakerAndPluginAreGone) {
  auto mk = Load(R"("src-json":[{"id":"r1","name":"a","n":1}])");
  ASSERT_TRUE(mk);
  ASSERT_TRUE(Live("r1"));
  auto made = plgbase::FindPluginByID("r1");
  auto other = Load(R"("src-json":[{"id":"r1","name":"b","n":2}])", "mk-b");
  ASSERT_TRUE(other);
  EXPECT_EQ(plgbase::FindPluginByID("r1"), made);
  EXPECT_FALSE(other->Info("r1"));
  EXPECT_TRUE(Warned(*other, "id r1 belongs to another declaration"));

  // Its maker closed, the plug-in still runs: still not the other maker's.
  plgbase::PlgLoadCloseConfEx("mk", 0);
  ASSERT_TRUE(Live("r1"));
  other->ReloadList(Doc(R"([{"id":"r1","name":"c","n":3}])"));
  EXPECT_EQ(plgbase::FindPluginByID("r1"), made);
  EXPECT_FALSE(other->Info("r1"));

  // Both gone: the id is free.
  plgbase::PlgLoadCloseConfEx("r1", 0);
  other->ReloadList(Doc(R"([{"id":"r1","name":"d","n":4}])"));
  ASSERT_TRUE(other->Info("r1"));
  EXPECT_TRUE(Live("r1"));
}

// Maker status pages mask what the declarations hold, process variables' values included,
// and show the record links as links.
TEST_F(MakerTest, StatusPagesMaskSecretsAndLinkRecords) {
  goutils::utils::RegisterFactoryVar(ostrel::Value("mk.db.pass"), ostrel::Value("hunter2"));
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"mk","type":"utils.plug.maker.mix","conf":{"load-delay-secs":0,"interval":0,
          "conf_templ":"{\"id\":\"$$id$$\",\"type\":\"utils.sync.map\",\"conf\":{\"password\":\"$$mk.db.pass$$\",\"url\":\"redis://u:$$mk.db.pass$$@h\"}}",
          "src-json":[{"id":"r1"}]}})");
  ASSERT_FALSE(loaded.err);
  auto mk = std::dynamic_pointer_cast<DbPlglMakerMix>(loaded.obj);
  ASSERT_TRUE(mk && Live("r1"));
  ASSERT_NE(mk->Info("r1")->confstr.find("hunter2"), std::string::npos) << "the value is loaded";
  auto status = [&](const std::string& query) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/mk/status?" + query);
    plgnet::PlgHttpRec rec(&w, &r);
    (void)mk->OnHttpStatus(rec);
    return w.body;
  };
  for (const std::string query : {"type=2&id=r1", "type=3&id=r1", "type=98", "type=99&json=1"}) {
    const std::string page = status(query);
    EXPECT_EQ(page.find("hunter2"), std::string::npos) << query << ": " << page;
  }
  EXPECT_NE(status("type=2&id=r1").find(R"("password":"****")"), std::string::npos);
  const std::string table = status("type=1");
  EXPECT_NE(table.find(R"(\"$href\":\"status?type=2\u0026id=r1\",\"$text\":\"detail\")"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("\\u003Ca href"), std::string::npos) << "no markup in the cell texts";
  EXPECT_NE(
      status("type=1&json=1").find("<a href='status?type=2&id=r1' target='_blank'>detail</a>"),
      std::string::npos);
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("mk.db.pass"));
}

TEST_F(MakerTest, EverySourceMakesPlugins) {
  testutil::TempFolder tmp;
  const std::string json_file = tmp.Path("rows.json");
  std::ofstream(json_file) << R"([{"id":"r1","name":"json-file","n":1}])";
  const std::string text_file = tmp.Path("rows.txt");
  std::ofstream(text_file) << "#head-after=1\nid,name,n\nr1,text-file,1\n";
  testing::UrlFixture web;
  web.Set("/rows", R"({"list":[{"id":"r1","name":"url","n":1}]})");
  goutils::dbutils::dbconfig_item ds;
  ds.id = "main";
  ds.drivername = "sqlite3";
  ds.connstring = tmp.Path("main.db");
  ASSERT_FALSE(goutils::dbutils::RegisterDatasource(ds));
  {
    myproj::prjdbutils::DAOHelper dao("main");
    ASSERT_FALSE(dao.ExecSQL("create table rows(id text, name text, n int)").err);
    ASSERT_FALSE(dao.ExecSQL("insert into rows values('r1','sql',1)").err);
    (void)dao.Close();  // nothing to commit
  }
  auto src =
      plgbase::PlgCheckReloadFromJSONStr(R"({"id":"mk-src","type":"test.list.taker","conf":{}})");
  ASSERT_FALSE(src.err);
  std::dynamic_pointer_cast<testing::ListTaker>(src.obj)->SetRows(
      R"([{"id":"r1","name":"plug","n":1}])");
  struct Case {
    std::string keys;
    std::string name;  // of the conf of r1
  };
  const Case cases[] = {
      {R"("srcPlg":"mk-src","src-json":[{"id":"r1","name":"doc","n":1}])", "plug"},
      {R"("src-txtdata":"id,name,n\nr1,txt,1")", "txt"},
      {R"("filename-text":")" + text_file + "\"", "text-file"},
      {R"("filename-json":")" + json_file + "\"", "json-file"},
      {R"("sql":"select id, name, n from rows")", "sql"},
      {R"("url":")" + web.Url("/rows") + R"(","allow-insecure-url":1)", "url"},
  };
  for (const Case& c : cases) {
    plgbase::PlgLoadCloseConfEx("mk", 0);
    plgbase::PlgLoadCloseConfEx("r1", 0);
    auto mk = Load(c.keys);
    ASSERT_TRUE(mk);
    auto info = mk->Info("r1");
    ASSERT_TRUE(info) << c.keys << " " << mk->ReloadMsg();
    EXPECT_NE(info->confstr.find("\"name\":\"" + c.name + "\""), std::string::npos) << c.keys;
    EXPECT_TRUE(Live("r1"));
  }
  // A plain http URL without the opt-in is not fetched.
  plgbase::PlgLoadCloseConfEx("mk", 0);
  plgbase::PlgLoadCloseConfEx("r1", 0);
  const int hits = web.Hits("/rows");
  ASSERT_TRUE(Load(R"("url":")" + web.Url("/rows") + "\""));
  EXPECT_EQ(web.Hits("/rows"), hits);
  EXPECT_FALSE(Live("r1"));
}

TEST_F(MakerTest, SaveToLocalWritesTheCacheForTheOwnerOnly) {
  testutil::TempFolder tmp;
  testing::UrlFixture web;
  web.Set("/rows", R"([{"id":"r1","name":"url","n":1}])");
  const std::string cache = tmp.Path("sub/cache.json");
  auto mk = Load(R"("filename-json":")" + cache + R"(","url":")" + web.Url("/rows") +
                 R"(","allow-insecure-url":1)");
  ASSERT_TRUE(mk);
  EXPECT_FALSE(Live("r1")) << "the periodic load reads only the missing file";
  auto status = [&](const std::string& query) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/mk/status?" + query);
    plgnet::PlgHttpRec rec(&w, &r);
    (void)mk->OnHttpStatus(rec);
    return w.body;
  };
  EXPECT_EQ(status("type=95"), R"({"code":0})");
  EXPECT_TRUE(Live("r1"));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(status("type=2"), "param id is empty!!!");
  EXPECT_EQ(status("type=2&id=zz"), "plg zz info is not found!");
  const std::string detail = status("type=2&id=r1");
  EXPECT_EQ(detail.rfind("id:r1\nconf:{", 0), 0u) << detail;
  EXPECT_EQ(detail.find("0x"), std::string::npos) << "no address of the live plug-in";
  EXPECT_EQ(status("type=3&id=r1").rfind("id:r1\n", 0), 0u);
  EXPECT_EQ(status("type=96"), R"({"code":0})");
  EXPECT_NE(status("type=1&json=1").find(R"("id":"r1")"), std::string::npos);
  EXPECT_NE(status("type=99&json=1").find("\"file-json\""), std::string::npos);
}

TEST_F(MakerTest, ChangedSourceLoadsAfterTheDelayUnlessTooSoon) {
  goutils::utils::testing_rig::WheelRig rig(std::chrono::milliseconds(100));
  rig.Start();
  auto made = CreateDbPlglMakerMixFunc({ostrel::Value("mk")});
  auto mk = made.value.As<DbPlglMakerMix>();
  ASSERT_TRUE(mk);
  mk->ConfigTimeWheel(rig.tw.get());
  const std::string templ = R"("conf_templ":")" + ostrel::EscapeJsonStrSimple(kTempl) + "\",";
  ASSERT_FALSE(mk->ReloadConf(Doc("{" + templ + R"("load-delay-secs":0,
      "src-json":[{"id":"r1","name":"a","n":1}]})")));
  EXPECT_TRUE(Live("r1"));
  // Same sources: no load. A changed source loads after the delay, but the load is skipped
  // while less than one interval (60 s) has passed since the last one.
  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"load-delay-secs":1,
      "src-json":[{"id":"r1","name":"a","n":1},{"id":"r2","name":"b","n":2}]})")));
  rig.Step(20);
  // Loads of one maker run in posting order: once this runs, the delayed load has run.
  EXPECT_TRUE(goutils::utils::DefaultWorkers()
                  .PostTaskFuncAndWait(ostrel::Value(mk), std::chrono::seconds(60), [] {})
                  .first);
  EXPECT_FALSE(Live("r2"));
  // With the interval stopped the delayed load runs.
  ASSERT_FALSE(mk->ReloadConf(Doc(R"({"interval":0,"load-delay-secs":1,
      "src-json":[{"id":"r1","name":"a","n":1},{"id":"r3","name":"c","n":3}]})")));
  EXPECT_FALSE(Live("r3"));
  rig.Step(20);
  EXPECT_TRUE(testutil::Eventually([] { return Live("r3"); }));
  EXPECT_FALSE(mk->OnObjectNotify({}, 1, {}).err);
}

TEST_F(MakerTest, ExtractorFeedsTheMaker) {
  auto mk = Load(R"("interval":60)");
  ASSERT_TRUE(mk);
  auto ex = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"mk-ex","type":"utils.extract.list","conf":{"output":"mk","load-delay-secs":0,
          "item-renamefields":"key=id","item-templ":{"n":7},
          "src-json":{"list":[{"key":"r1","name":"from-ex"}]}}})");
  ASSERT_FALSE(ex.err);
  auto info = mk->Info("r1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->confstr,
            R"({"id":"r1","type":"utils.sync.map","conf":{"name":"from-ex","n":7}})");
  EXPECT_TRUE(Live("r1"));
}

}  // namespace
}  // namespace plg::plgutils
