// pexhost as a process: one SQL variable rule whichever way a declaration comes in (the
// declaration file, the file loader, "/sys/cmd", a maker's row), on SQLite and MariaDB:
// the same SQL and rows or the same refusal, and sending a declaration again changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "ostrel/urlescape.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

constexpr std::string_view kSqlAuth = "-u admin:pw-sql ";

// One placement of a variable, the SQL held once its variables are in (on SQLite, on MariaDB)
// and what the query gives: its rows, or (empty) the refusal of the configuration.
struct SqlPlacement {
  std::string name;
  std::string sql;
  std::string lite_sql;
  std::string maria_sql;
  std::string rows;
};

const std::vector<SqlPlacement>& SqlPlacements() {
  static const std::vector<SqlPlacement> placements = {
      {"idv", "select id from t where id=$$v$$", "", "", ""},
      {"quote", "select id from t where name='$$q$$'", "select id from t where name='it''s'", "",
       R"([{"id":4}])"},
      {"inject", "select id from t where name='$$qi$$'",
       "select id from t where name='x'' OR ''1''=''1'", "", "[]"},
      {"slash", "select id from t where name='$$bs$$'", R"(select id from t where name='a\')",
       R"(select id from t where name='a\\')", "[]"},
      {"in", "select id from t where id in ($$ids$$) order by id",
       "select id from t where id in (1,2) order by id", "", R"([{"id":1},{"id":2}])"},
      {"texts", "select id from t where name in ($$names$$) order by id",
       "select id from t where name in ('c','it''s') order by id", "", R"([{"id":1},{"id":4}])"},
      {"order", "select id from t where id<4 order by $$c$$",
       "select id from t where id<4 order by name", "", R"([{"id":3},{"id":2},{"id":1}])"},
      {"desc", "select id from t where id<4 order by $$cd$$",
       "select id from t where id<4 order by id desc", "", R"([{"id":3},{"id":2},{"id":1}])"},
      {"limit", "select id from t order by id limit $$n$$", "select id from t order by id limit 2",
       "", R"([{"id":1},{"id":2}])"},
      {"from", "select id from $$tb$$", "select id from t2", "", R"([{"id":9}])"},
      {"chinese", "select $$cc$$ as id from $$ct$$", "select 编号 as id from 站点", "",
       R"([{"id":7}])"},
  };
  return placements;
}

// The SQL the placement holds on the data source ("" once refused).
std::string HeldSqlOf(const SqlPlacement& p, const std::string& ds) {
  if (p.rows.empty()) return "";
  const std::string& sql = ds == "maria" && !p.maria_sql.empty() ? p.maria_sql : p.lite_sql;
  return "[" + ds + "]:" + sql;
}

constexpr const char* kSqlTables =
    "create table t(id int, name varchar(20));\n"
    "insert into t values(1,'c'),(2,'b'),(3,'a'),(4,'it''s');\n"
    "create table t2(id int);\n"
    "insert into t2 values(9);\n"
    "create table 站点(编号 int);\n"
    "insert into 站点 values(7);\n"
    "create table stations(id int, mp varchar(20));\n"
    "insert into stations values(1,'RTCM3-01'),(2,'Station A'),(3,'北京站'),(4,'RTCM3-02');\n"
    "create table mrows(k int);\n"
    "insert into mrows values(1),(2),(3);\n";

std::string CompactJson(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
  }
  return out;
}

// The declarations as one JSON array.
std::string DeclArray(const std::vector<std::string>& decls) {
  std::string out = "[";
  for (const std::string& d : decls)
    out += (out.size() > 1 ? ",\n" : "") + d;
  return out + "]";
}

// The text of the member of the JSON reply, empty when none.
std::string JsonMemberText(std::string_view reply, std::string_view key) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(reply);
  return err || !doc ? "" : doc->StringByName(key, "");
}

class SqlRuleTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PEX_SHARED_SERVER_OR_SKIP(mysql_addr_, "PEX_MYSQL_ADDR");
    database_ = ostrel::Sprintf("pex_h%d", static_cast<int>(::getpid()));
    ASSERT_EQ(Maria("drop database if exists " + database_ + "; create database " + database_ +
                    " character set utf8mb4; use " + database_ + ";\n" + kSqlTables),
              "");
    made_ = true;
    std::filesystem::create_directories(Dir() / "data");
    WriteFile("tables.sql", kSqlTables);
    ASSERT_EQ(pexhost::testing::Run("sqlite3 " + Path("data/lite.db") + " < " + Path("tables.sql") +
                                    " 2>&1"),
              "");
    const std::size_t colon = mysql_addr_.rfind(':');
    WriteFile(
        "datasources.json",
        ostrel::Sprintf(
            R"([{"id":"lite","connstring":"data/lite.db","drivername":"sqlite3"},
                      {"id":"maria","drivername":"mysql","connstring":"%s"}])",
            ostrel::Sprintf("host=%s&port=%s&user=%s&password=%s&dbname=%s",
                            mysql_addr_.substr(0, colon), mysql_addr_.substr(colon + 1),
                            ostrel::QueryEscape(testutil::Env("PEX_MYSQL_USER")),
                            ostrel::QueryEscape(testutil::Env("PEX_MYSQL_PASS")), database_)));
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-sql","v":"1 OR 1=1","q":"it's",
      "qi":"x' OR '1'='1","ids":"1,2","c":"name","n":"2","tb":"t2","mids":"1,2",
      "names":"'c','it''s'","cd":"id desc","cc":"编号","ct":"站点","bs":"a\\"})");
  }
  void TearDown() override {
    if (made_) (void)Maria("drop database if exists " + database_);
    PexhostTest::TearDown();
  }

  // Runs the statements on the MariaDB test server; the client's output.
  std::string Maria(const std::string& sql) {
    WriteFile("maria.sql", "set names utf8mb4;\n" + sql);
    const std::size_t colon = mysql_addr_.rfind(':');
    ::setenv("MYSQL_PWD", testutil::Env("PEX_MYSQL_PASS").c_str(), 1);
    return pexhost::testing::Run(ostrel::Sprintf(
        "mariadb --protocol=TCP -h %s -P %s -u %s -N < %s 2>&1", mysql_addr_.substr(0, colon),
        mysql_addr_.substr(colon + 1), testutil::Env("PEX_MYSQL_USER"), Path("maria.sql")));
  }
  static std::string Extractor(const std::string& id, const std::string& ds,
                               const std::string& sql) {
    return ostrel::Sprintf(
        R"({"id":"%s","type":"utils.extract.list","conf":{"load-delay-secs":0,"interval":0,)"
        R"("datasource":"%s","sql":"%s"}})",
        id, ds, ostrel::EscapeJsonStrSimple(sql));
  }
  // A maker that makes the extractor from its template and one row naming it.
  static std::string Maker(const std::string& id, const std::string& ds, const std::string& sql) {
    const std::string templ = Extractor("$$id$$", ds, sql);
    return ostrel::Sprintf(
        R"({"id":"%s-mk","type":"utils.plug.maker.mix","conf":{"load-delay-secs":0,"interval":0,)"
        R"("conf_templ":"%s","src-json":[{"id":"%s"}]}})",
        id, ostrel::EscapeJsonStrSimple(templ), id);
  }
  Reply Console(const std::string& path, const std::string& extra = "") {
    return Curl(std::string(kSqlAuth) + extra + Url(path));
  }
  Reply Cmd(const std::string& declarations) {
    WriteFile("cmd.json", declarations);
    return Console("/sys/cmd",
                   "-H 'Content-Type: application/json' --data-binary @" + Path("cmd.json") + " ");
  }
  // The lines of the output that hold the text.
  int OutputLines(std::string_view text) const {
    const std::string out = proc_->Output();
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      n++;
    return n;
  }
  std::string HeldSql(const std::string& id) {
    return JsonMemberText(Console("/plug/" + id + "/status?type=99&json=1").body, "sql");
  }

  std::string mysql_addr_;
  std::string database_;
  bool made_ = false;
};

// The table: path x engine x placement -> the same SQL held and the same rows, or the same
// refusal, naming the variable, for every path. A refusal holds no query and runs none, and the
// configuration goes on: the plug-in is made, status 99 shows why, and a list of declarations
// goes on to the next.
TEST_F(SqlRuleTest, EveryPathGivesTheSameRowsOrTheSameRefusal) {
  const std::vector<std::string> paths = {"file", "loader", "cmd", "maker"};
  const std::vector<std::string> engines = {"lite", "maria"};
  std::vector<std::string> in_file, in_loader, in_cmd;
  // The refused placement comes first: the declarations after it load too.
  for (const std::string& ds : engines) {
    for (const SqlPlacement& p : SqlPlacements()) {
      const std::string tail = "-" + ds + "-" + p.name;
      in_file.push_back(Maker("x-maker" + tail, ds, p.sql));
      in_file.push_back(Extractor("x-file" + tail, ds, p.sql));
      in_loader.push_back(Extractor("x-loader" + tail, ds, p.sql));
      in_cmd.push_back(Extractor("x-cmd" + tail, ds, p.sql));
    }
  }
  in_file.push_back(R"({"id":"floader","type":"plg.fileloader","conf":{}})");
  WriteFile("appconf.json", DeclArray(in_file));
  WriteFile("decls.json", DeclArray(in_loader));
  Start({"-configfile", "appconf.json", "-config-file=decls.json"});
  const Reply cmd = Cmd(DeclArray(in_cmd));
  ASSERT_EQ(cmd.status, 200) << cmd.body;
  EXPECT_EQ(cmd.body, R"({"code":0})");
  // One declaration alone, an extractor's or a maker's own query: made, as the empty answer
  // says, with the refusal on status 99.
  const std::string refused =
      "获取数据:select id from t where id=$$v$$异常, SQL variable v stands outside quotes";
  const std::string maker =
      R"({"id":"x-maker-alone","type":"utils.plug.maker.mix","conf":{"load-delay-secs":0,)"
      R"("interval":0,"datasource":"lite","sql":"select id from t where id=$$v$$"}})";
  for (const std::string& decl :
       {Extractor("x-alone", "lite", SqlPlacements().front().sql), maker}) {
    const Reply alone = Cmd(decl);
    EXPECT_EQ(alone.status, 200) << decl;
    EXPECT_EQ(alone.body, "") << decl;
  }
  EXPECT_TRUE(
      JsonMemberText(Console("/plug/x-maker-alone/status?type=99&json=1").body, "sql-refused")
          .starts_with(refused));
  EXPECT_EQ(HeldSql("x-maker-alone"), "");

  // Every refused configuration warns, naming the variable: each path on each engine, and the
  // two sent alone.
  EXPECT_TRUE(testutil::Eventually([&] { return OutputLines(refused) == 10; })) << proc_->Output();
  for (const std::string& ds : engines) {
    for (const SqlPlacement& p : SqlPlacements()) {
      for (const std::string& path : paths) {
        const std::string id = "x-" + path + "-" + ds + "-" + p.name;
        SCOPED_TRACE(id);
        if (p.rows.empty()) {
          // Made, showing the refusal; no list, no SQL held.
          std::string status;
          EXPECT_TRUE(testutil::Eventually([&] {
            status = Console("/plug/" + id + "/status?type=99&json=1").body;
            return JsonMemberText(status, "sql-refused").starts_with(refused);
          })) << status;
          EXPECT_EQ(Console("/plug/" + id + "/status?type=2").body, "");
        } else {
          std::string got;
          EXPECT_TRUE(testutil::Eventually([&] {
            got = CompactJson(Console("/plug/" + id + "/status?type=2").body);
            return got.starts_with('[');  // a list, not the answer for a plug-in not made yet
          }));
          EXPECT_EQ(got, p.rows);
        }
        // The SQL the plug-in holds, its variables in, is the same whichever way it came.
        EXPECT_EQ(HeldSql(id), HeldSqlOf(p, ds));
      }
    }
  }
}

// A refused query stays the source: the "filename-json" and "url" behind it stand in for
// nothing. Each load warns again, the maker shows the refusal as its reload message, and its
// save2local answers with the refusal and writes no file.
TEST_F(SqlRuleTest, ARefusedQueryStaysTheSourceOfEveryLoad) {
  std::filesystem::create_directories(Dir() / "pub");
  WriteFile("pub/rows.json", R"([{"id":"from-url","type":"plg.hello","conf":{}}])");
  WriteFile("data/list.json", R"([{"from":"file"}])");
  WriteFile("appconf.json",
            R"([{"id":"pub","type":"net.http.filesvr","conf":{"pattern":"/pub/","path":"pub"}}])");
  Start({"-configfile", "appconf.json"});
  const std::string url = ostrel::Sprintf("http://127.0.0.1:%d/pub/rows.json", port_);
  // The list the file server answers: what a fallback to "url" would take.
  ASSERT_EQ(CompactJson(Curl("'" + url + "'").body),
            R"([{"id":"from-url","type":"plg.hello","conf":{}}])");
  struct Case {
    std::string id, type, sql, more;
  };
  const std::vector<Case> cases = {
      {"r-x", "utils.extract.list", "select id from t where id=$$v$$",
       R"("filename-json":"data/list.json",)"},
      {"r-mk", "utils.plug.maker.mix", "select id, 'plg.hello' as type from t where id=$$v$$", ""},
      {"r-save", "utils.plug.maker.mix", "select id from t where id>$$v$$",
       R"("filename-json":"data/saved.json",)"},
  };
  auto refusal = [](const Case& c) {
    return "获取数据:" + c.sql + "异常, SQL variable v stands outside quotes";
  };
  for (const Case& c : cases) {
    const Reply made =
        Cmd(ostrel::Sprintf(R"({"id":"%s","type":"%s","conf":{"load-delay-secs":0,"interval":0,%s)"
                            R"("allow-insecure-url":1,"url":"%s","datasource":"lite","sql":"%s"}})",
                            c.id, c.type, c.more, url, ostrel::EscapeJsonStrSimple(c.sql)));
    ASSERT_EQ(made.status, 200) << c.id;
  }
  // The load that the new source started has run when its warning came again: the
  // configuration gave the first. The maker whose file comes first warns that it is missing.
  for (const Case& c : {cases[0], cases[1]}) {
    EXPECT_TRUE(testutil::Eventually([&] { return OutputLines(refusal(c)) == 2; }))
        << c.id << "\n"
        << proc_->Output();
  }
  EXPECT_EQ(Console("/plug/r-x/status?type=2").body, "");
  EXPECT_EQ(Console("/plug/from-url/status").status, 404);
  for (const Case& c : cases) {
    EXPECT_TRUE(
        JsonMemberText(Console("/plug/" + c.id + "/status?type=99&json=1").body, "sql-refused")
            .starts_with(refusal(c)))
        << c.id;
  }
  EXPECT_NE(JsonMemberText(Console("/plug/r-mk/status?type=99&json=1").body, "reloadmsg")
                .find(refusal(cases[1])),
            std::string::npos);

  const Reply saved = Console("/plug/r-save/status?type=95");
  EXPECT_EQ(JsonMemberText(saved.body, "msg").rfind(refusal(cases[2]), 0), 0u) << saved.body;
  EXPECT_FALSE(std::filesystem::exists(Dir() / "data/saved.json"));
  EXPECT_EQ(Console("/plug/from-url/status").status, 404);
}

// Row values inside quotes are data: a maker's rows select their own stations on both
// engines, whatever letters and blanks they hold.
TEST_F(SqlRuleTest, MakerRowsInsideQuotesSelectTheirRows) {
  const std::vector<std::pair<std::string, std::string>> rows = {{"RTCM3-01", R"([{"id":1}])"},
                                                                 {"Station A", R"([{"id":2}])"},
                                                                 {"北京站", R"([{"id":3}])"},
                                                                 {"x' OR '1'='1", "[]"},
                                                                 {"it's", "[]"}};
  std::vector<std::string> decls;
  for (const std::string ds : {"lite", "maria"}) {
    std::string src = "[";
    for (std::size_t i = 0; i < rows.size(); i++) {
      src += ostrel::Sprintf(R"(%s{"id":"q-%s-%d","mp":"%s"})", i ? "," : "", ds,
                             static_cast<int>(i), ostrel::EscapeJsonStrSimple(rows[i].first));
    }
    const std::string templ =
        Extractor("$$id$$", ds, "select id from stations where mp='$$mp$$' order by id");
    decls.push_back(ostrel::Sprintf(
        R"({"id":"q-%s-mk","type":"utils.plug.maker.mix","conf":{"load-delay-secs":0,)"
        R"("interval":0,"conf_templ":"%s","src-json":%s]}})",
        ds, ostrel::EscapeJsonStrSimple(templ), src));
  }
  WriteFile("appconf.json", DeclArray(decls));
  Start({"-configfile", "appconf.json"});
  for (const std::string ds : {"lite", "maria"}) {
    for (std::size_t i = 0; i < rows.size(); i++) {
      const std::string id = ostrel::Sprintf("q-%s-%d", ds, static_cast<int>(i));
      SCOPED_TRACE(id + " " + rows[i].first);
      std::string got;
      EXPECT_TRUE(testutil::Eventually([&] {
        got = CompactJson(Console("/plug/" + id + "/status?type=2").body);
        return got.starts_with('[');  // a list, not the answer for a plug-in not made yet
      })) << proc_->Output();
      EXPECT_EQ(got, rows[i].second);
    }
  }
}

// A variable goes into the query when the plug-in is configured: the status shows the query
// with its values, and a configuration whose variable changed loads at once.
TEST_F(SqlRuleTest, AChangedVariableReloadsAtOnce) {
  const std::string vars = R"({"id":"vars","type":"utils.app.vars","conf":{"vars":{"xids":"%s"}}})";
  const std::string extractor = Extractor("xa", "lite", "select id from t where id in ($$xids$$)");
  WriteFile("appconf.json", DeclArray({ostrel::Sprintf(vars, "1"), extractor}));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] {
    return CompactJson(Console("/plug/xa/status?type=2").body) == R"([{"id":1}])";
  })) << proc_->Output();
  EXPECT_EQ(HeldSql("xa"), "[lite]:select id from t where id in (1)");

  ASSERT_EQ(Cmd(ostrel::Sprintf(vars, "2,3")).status, 200);
  const Reply again = Cmd(extractor);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(HeldSql("xa"), "[lite]:select id from t where id in (2,3)");
  // No periodic load ("interval" 0): only the changed query loads the new rows.
  EXPECT_TRUE(testutil::Eventually([&] {
    return CompactJson(Console("/plug/xa/status?type=2").body) == R"([{"id":2},{"id":3}])";
  }));
}

// The fault: a maker declared in the declaration file got its SQL with the variables spliced
// in; the same declaration sent again through "/sys/cmd" got another SQL, and the next load
// closed every plug-in the maker had made.
TEST_F(SqlRuleTest, SendingAMakerAgainChangesNothing) {
  const std::string maker =
      R"({"id":"mk","type":"utils.plug.maker.mix","conf":{"load-delay-secs":0,"interval":0,)"
      R"("datasource":"lite","sql":"select 'm' || k as id, 'utils.sync.map' as type )"
      R"j(from mrows where k in ($$mids$$)"}})j";
  WriteFile("appconf.json", "[" + maker + "]");
  Start({"-configfile", "appconf.json"});
  auto live = [&](const char* id) {
    return Console(std::string("/plug/") + id + "/status").status;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return live("m2") != 404; })) << proc_->Output();
  EXPECT_EQ(live("m1"), live("m2"));
  EXPECT_EQ(live("m3"), 404);
  const std::string sql = HeldSql("mk");
  EXPECT_NE(sql.find("in (1,2)"), std::string::npos) << sql;

  ASSERT_EQ(Cmd(maker).status, 200);
  ASSERT_EQ(Console("/plug/mk/status?type=96").body, R"({"code":0})");
  EXPECT_NE(live("m1"), 404);
  EXPECT_NE(live("m2"), 404);
  EXPECT_EQ(HeldSql("mk"), sql);
}

}  // namespace
}  // namespace pexhost::testing
