// The console pages through a real listener, with curl as the client.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/change_log.h"
#include "plg/plgbase/plug_load.h"

namespace plg::plgnet {
namespace {

using testing::ConsoleUrl;
using testing::Creds;
using testing::Curl;

class ConsolePagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctrl_ = testing::StartConsole(
        "pages", R"("ratelimit":"0/0","ratelimit-per":"0/0","webrootpath":"no-such-webroot/")");
    (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":"pg-hello","type":"plg.hello","conf":{}})");
  }
  static void TearDownTestSuite() {
    plgbase::PlgLoadCloseConfEx("pg-hello", 0);
    // The web root stays on the shared mux after a close: the other suites need "/" free.
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(
        ostrel::Sprintf(R"({"auth-password":"%s","webrootpath":""})", testing::kPassword));
    ASSERT_FALSE(err);
    ASSERT_FALSE(ctrl_->ReloadConf(*doc));
    (void)ctrl_->Close();
    ctrl_.reset();
  }
  static std::string Url(std::string_view path) { return ConsoleUrl(*ctrl_, path); }
  static inline std::shared_ptr<NetHttpPlgCtrl> ctrl_;
};

TEST_F(ConsolePagesTest, EveryPageAsksForCredentials) {
  for (std::string_view path :
       {"/echo", "/plug/status", "/plug/statuslist", "/plug/pg-hello/status", "/plug/changed",
        "/plug/warning", "/sys/cmd", "/sys/reload", "/plug/logs/", "/plug/status/workers", "/",
        "/index.html"}) {
    auto reply = Curl(Url(path));
    EXPECT_EQ(reply.status, 401) << path;
    EXPECT_NE(reply.head.find("Www-Authenticate: Basic realm=\"pexhost console\""),
              std::string::npos)
        << path << "\n"
        << reply.head;
    EXPECT_EQ(Curl("-u admin:wrong " + Url(path)).status, 401) << path;
    // A login that succeeds forgets the failures, before they slow this address down.
    EXPECT_EQ(Curl(Creds() + Url("/plug/status")).status, 200) << path;
  }
  EXPECT_EQ(Curl(Creds() + Url("/echo")).status, 200);
  const std::int64_t failed = ctrl_->Access()->FailedLogins();
  EXPECT_EQ(Curl("-u admin:wrong " + Url("/plug/status")).status, 401);
  EXPECT_EQ(Curl(Url("/plug/status")).status, 401);
  EXPECT_EQ(ctrl_->Access()->FailedLogins(), failed + 1) << "only wrong credentials count";
}

TEST_F(ConsolePagesTest, EchoAnswersTheBodyAsPlainTextOrAGreeting) {
  auto reply = Curl(Creds() + "--data-binary '<b>abc</b>' " + Url("/echo"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<b>abc</b>");
  EXPECT_NE(reply.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
      << reply.head;
  EXPECT_NE(reply.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  auto hello = Curl(Creds() + Url("/echo"));
  EXPECT_TRUE(hello.body.starts_with("{\"msg\":\"hello\", \"t\":")) << hello.body;
}

TEST_F(ConsolePagesTest, PluginHooksByPath) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/plug/pg-hello/status", 200, "hello world"},
      {"/plug/pg-hello/STATUS?type=99", 200, "hello world"},
      {"/plug/pg-hello/status/x", 200, "hello world"},
      {"/plug/pg-hello", 503, "plug:pg-hello not support IHttpIndex\n"},
      {"/plug/pg-hello/", 503, "plug:pg-hello not support IHttpIndex\n"},
      {"/plug/pg-hello/reload", 503, "plug:pg-hello not support IHttpIndex\n"},
      {"/plug/nobody/status", 404, "plug:nobody not found!\n"},
      {"/plug/", 503, "invalid url()!\n"},
      {"/plug/status?id=pg-hello", 200, "hello world"},
      {"/plug/status?id=nobody", 503, "plug:nobody not found!\n"},
      {"/plug/do?id=pg-hello", 503, "plug:pg-hello not support IHttpDo\n"},
      {"/plug/do?id=nobody", 503, "plug:nobody not found!\n"},
      {"/plug/statuslist?type=98", 200, ""},
      {"/plug/status/cron", 200, ""},
  };
  for (const Case& c : cases) {
    auto reply = Curl(Creds() + Url(c.path));
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST_F(ConsolePagesTest, ProcessStatusKeysInOrder) {
  auto reply = Curl(Creds() + Url("/plug/status"));
  ASSERT_EQ(reply.status, 200);
  std::size_t at = 0;
  for (std::string_view key :
       {"runsecs",          "duration",     "buildtime",          "uuid",
        "debugmode",        "machine-uuid", "rate-limit-block-n", "rate-limit-n",
        "rate-limit-n-per", "auth-fail-n",  "conn-refused-n",     "conn-yielded-n",
        "req-refused-n",    "req-cut-n",    "conn-held-n",        "conn-addr-n",
        "req-held-n",       "req-addr-n",   "budget-held-n",      "budget-addr-n",
        "goSDKVer",         "plg-alive-n",  "supervalue-status",  "addr",
        "timeunixsecs",     "meminfo",      "starttime",          "workdir",
        "approot",          "time"}) {
    const std::size_t next = reply.body.find("\"" + std::string(key) + "\"", at);
    ASSERT_NE(next, std::string::npos) << key << "\n" << reply.body;
    at = next;
  }
  EXPECT_NE(reply.body.find("objalive-cnt:"), std::string::npos);
  auto console = Curl(Creds() + Url("/plug/statuslist?type=99&json=1"));
  EXPECT_NE(console.body.find("\"http-allow-cross-access\""), std::string::npos) << console.body;
  EXPECT_NE(console.head.find("application/json"), std::string::npos);
}

TEST_F(ConsolePagesTest, RequestRecordsListMostUsedFirstWithCredentialsMasked) {
  for (int i = 0; i < 3; ++i)
    (void)Curl(Creds() + "-H 'Cookie: session=abc123' " + Url("/plug/pg-hello/status/rec-test"));
  auto reply = Curl(Creds() + Url("/plug/statuslist?type=1&json=1&n=0&searchval=rec-test"));
  ASSERT_EQ(reply.status, 200);
  auto [list, err] = myproj::wrapper::NewSVFromBuf(reply.body);
  ASSERT_FALSE(err) << reply.body;
  ASSERT_EQ(list->Count(), 1) << "n 0 lists exactly one record";
  auto first = list->ValueByIndex(0);
  EXPECT_EQ(first.StringByName("id", ""), "/plug/pg-hello/status/rec-test");
  const std::string head = first.StringByName("head", "");
  EXPECT_NE(head.find("Cookie:[****]"), std::string::npos) << head;
  EXPECT_NE(head.find("Authorization:[****]"), std::string::npos) << head;
  EXPECT_EQ(head.find("abc123"), std::string::npos);
  EXPECT_TRUE(first.StringByName("status", "").ends_with(" 3")) << first.StringByName("status", "");
  auto menu = Curl(Creds() + Url("/plug/statuslist"));
  EXPECT_NE(menu.body.find("<div><a href=\"statuslist?type=1&n=100&searchval=\">lst</a></div>"),
            std::string::npos)
      << menu.body;
}

TEST_F(ConsolePagesTest, SysCmdLoadsWhatNamesJsonOrPlainTextAndRefusesCrossSite) {
  const std::string json = "-H 'Content-Type: application/json' ";
  auto made = Curl(Creds() + json +
                   R"(--data '{"id":"pg-cmd","type":"plg.hello","conf":{"password":"hunter2"}}' )" +
                   Url("/sys/cmd"));
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, "");
  EXPECT_EQ(Curl(Creds() + Url("/plug/pg-cmd/status")).body, "hello world");
  auto closed = Curl(Creds() + "-H 'Content-Type: text/plain; charset=utf-8' " +
                     R"(--data '{"id":"pg-cmd","type":"NONE"}' )" + Url("/sys/cmd"));
  EXPECT_EQ(closed.body, R"({"code":0})");
  EXPECT_EQ(Curl(Creds() + Url("/plug/pg-cmd/status")).status, 404);

  // A type that names neither JSON nor plain text reads as an empty object: nothing loads.
  struct Row {
    std::string name, args;
    int status;
    std::string body;
    bool loads;
  };
  const Row rows[] = {
      {"form", "", 200, R"({"code":0})", false},
      {"html", "-H 'Content-Type: text/html' ", 200, R"({"code":0})", false},
      {"a type that names JSON", "-H 'Content-Type: application/vnd.pg+JSON' ", 200, "", true},
      {"cross-site fetch", json + "-H 'Sec-Fetch-Site: cross-site' ", 403, "", false},
      {"foreign origin", json + "-H 'Origin: http://evil.example' ", 403, "", false},
  };
  for (const Row& row : rows) {
    auto reply = Curl(Creds() + row.args + R"(--data '{"id":"pg-row","type":"plg.hello"}' )" +
                      Url("/sys/cmd"));
    EXPECT_EQ(reply.status, row.status) << row.name;
    if (row.status == 200) {
      EXPECT_EQ(reply.body, row.body) << row.name;
    }
    EXPECT_EQ(Curl(Creds() + Url("/plug/pg-row/status")).status, row.loads ? 200 : 404) << row.name;
    (void)Curl(Creds() + json + R"(--data '{"id":"pg-row","type":"NONE"}' )" + Url("/sys/cmd"));
  }
}

TEST_F(ConsolePagesTest, ChangeLogAndWarningsShowSecretsMasked) {
  const std::string json = "-H 'Content-Type: application/json' ";
  (void)Curl(
      Creds() + json +
      R"(--data '{"id":"pg-secret","type":"plg.hello","conf":{"token":"tk-999","password":"pw-777"}}' )" +
      Url("/sys/cmd"));
  (void)Curl(Creds() + json +
             R"(--data '{"id":"pg-bad","type":"no.such.type","conf":{"secret":"sc-555"}}' )" +
             Url("/sys/cmd"));
  plgbase::SetPlgConfDisplay(true);
  auto changed = Curl(Creds() + Url("/plug/changed?json=1&searchval=pg-"));
  plgbase::SetPlgConfDisplay(false);
  EXPECT_NE(changed.body.find("pg-secret"), std::string::npos) << changed.body;
  auto warning = Curl(Creds() + Url("/plug/warning"));
  EXPECT_NE(warning.body.find("pg-bad"), std::string::npos) << warning.body;
  for (const std::string& page : {changed.body, warning.body}) {
    for (std::string_view secret : {"tk-999", "pw-777", "sc-555"})
      EXPECT_EQ(page.find(secret), std::string::npos) << secret << "\n" << page;
  }
  auto table = Curl(Creds() + Url("/plug/changed"));
  EXPECT_NE(table.head.find("text/html"), std::string::npos) << table.head;
  plgbase::PlgLoadCloseConfEx("pg-secret", 0);
}

TEST_F(ConsolePagesTest, ConsoleVariablesNameTheBoundPort) {
  const std::string port = std::to_string(ctrl_->ListenPort());
  auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value("pages-addr-port"));
  ASSERT_TRUE(found);
  EXPECT_EQ(value.AsString(), port);
  auto [found2, local] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value("localhttp"));
  ASSERT_TRUE(found2);
  EXPECT_EQ(local.AsString(), "http://127.0.0.1:" + port);
}

}  // namespace
}  // namespace plg::plgnet
