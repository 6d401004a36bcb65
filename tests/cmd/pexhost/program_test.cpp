// pexhost as a process: start-up with a declaration file, the console behind Basic
// authentication, loads through "/sys/cmd", masked secrets, and the shutdown on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "program_fixture.h"

namespace pexhost::testing {
namespace {

constexpr std::string_view kAuth = "-u admin:pw-proc ";
const std::string kJson = "-H 'Content-Type: application/json' ";

class ProgramTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-proc","hello-msg":"hi"})");
    WriteFile("appconf.json", R"({"list":[
      {"id":"hello","type":"plg.hello","conf":{"greeting":"$$hello-msg$$"}},
      {"id":"map","type":"utils.sync.map","conf":{}}]})");
  }
  Reply Cmd(std::string_view declaration) {
    return Curl(std::string(kAuth) + kJson + "--data '" + std::string(declaration) + "' " +
                Url("/sys/cmd"));
  }
};

TEST_F(ProgramTest, ConsoleNeedsCredentialsAndLoadsChangesAndRemovesPlugins) {
  Start({"-configfile", "appconf.json"});
  auto anonymous = Curl(Url("/plug/status"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.head.find("Www-Authenticate: Basic"), std::string::npos) << anonymous.head;
  EXPECT_EQ(Curl("-u admin:nope " + Url("/plug/status")).status, 401);
  auto status = Curl(std::string(kAuth) + Url("/plug/status"));
  ASSERT_EQ(status.status, 200) << proc_->Output();
  EXPECT_NE(status.body.find("\"auth-fail-n\":1"), std::string::npos) << status.body;
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/plug/hello/status")).body, "hello world");

  EXPECT_EQ(Cmd(R"({"id":"p2","type":"plg.hello","conf":{"password":"pw-one"}})").status, 200);
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/plug/p2/status")).body, "hello world");
  EXPECT_EQ(Cmd(R"({"id":"p2","type":"utils.sync.map","conf":{"token":"tk-two"}})").status, 200);
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/plug/p2/status")).body,
            "plug:p2 not support IHttpIndex\n");
  EXPECT_EQ(Cmd(R"({"id":"p2","type":"NONE"})").body, R"({"code":0})");
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/plug/p2/status")).status, 404);
  auto failed = Cmd(R"({"id":"p3","type":"no.such","conf":{"secret":"sc-three"}})");
  EXPECT_NE(failed.body.find("\"code\":-1"), std::string::npos) << failed.body;

  auto changed = Curl(std::string(kAuth) + Url("/plug/changed?json=1"));
  auto warning = Curl(std::string(kAuth) + Url("/plug/warning"));
  EXPECT_NE(changed.body.find("\"p2\""), std::string::npos) << changed.body;
  EXPECT_NE(warning.body.find("p3"), std::string::npos) << warning.body;
  for (const std::string& page : {changed.body, warning.body, proc_->Output()}) {
    for (std::string_view secret : {"pw-one", "tk-two", "sc-three", "pw-proc"})
      EXPECT_EQ(page.find(secret), std::string::npos) << secret << " in\n" << page;
  }
}

TEST_F(ProgramTest, SigtermClosesEveryPluginAndExitsWithZero) {
  Start({"-configfile", "appconf.json"});
  ASSERT_EQ(Curl(std::string(kAuth) + Url("/plug/hello/status")).body, "hello world");
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(), 0) << proc_->Output();
  const std::string out = proc_->Output();
  // The console's listener ended with its close, and the declaration file's ids were swept.
  EXPECT_NE(out.find("[webctrl]关闭, 停止服务:"), std::string::npos) << out;
  EXPECT_NE(out.find("[hello]加载插件, type:NONE"), std::string::npos) << out;
  EXPECT_NE(out.find("[map]加载插件, type:NONE"), std::string::npos) << out;
  EXPECT_EQ(Curl(Url("/echo")).status, 0) << "nothing listens any more";
}

TEST_F(ProgramTest, ASecondSignalDuringTheShutdownEndsAtOnce) {
  Start({"-configfile", "appconf.json"});
  proc_->Signal(SIGINT);
  // The close hook waits a second before it closes the plug-ins: signal again meanwhile.
  ASSERT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("signal 2: closing"); }));
  proc_->Signal(SIGINT);
  EXPECT_EQ(proc_->WaitExit(), 128 + SIGINT) << proc_->Output();
}

TEST_F(ProgramTest, BadDeclarationFileIsLoggedAndTheConsoleStillServes) {
  WriteFile("broken.json", R"({"list":[{"id":"x","type":"plg.hello",)");
  Start({"-configfile", "broken.json"});
  EXPECT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("非法的插件配置格式"); }))
      << proc_->Output();
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/echo")).status, 200);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(), 0);
}

TEST_F(ProgramTest, UnreadableDeclarationFileLeavesTheConsoleOnly) {
  Start({"-configfile", "missing.json"});
  EXPECT_TRUE(proc_->OutputHas("appconf load err:open missing.json")) << proc_->Output();
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/plug/hello/status")).status, 404);
  EXPECT_EQ(Curl(std::string(kAuth) + Url("/plug/webctrl/status")).status, 503);
}

// Without a configured password one is generated beside the declarations, readable by its
// owner only; the log names the file and never the password.
class GeneratedPasswordTest : public PexhostTest {};

TEST_F(GeneratedPasswordTest, PasswordFileBesideTheDeclarations) {
  std::filesystem::create_directories(Dir() / "conf");
  WriteFile("conf/appconf.json", R"([{"id":"hello","type":"plg.hello","conf":{}}])");
  Start({"-configfile", "conf/appconf.json"});
  const std::string file = Path("conf/webctrl.password");
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(file); }));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string password = testutil::ReadWholeFile(file);
  while (!password.empty() && password.back() == '\n')
    password.pop_back();
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(Curl("-u admin:" + password + " " + Url("/plug/hello/status")).body, "hello world");
  const std::string out = proc_->Output();
  EXPECT_NE(out.find("conf/webctrl.password"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos) << out;
}

// A console declared without "addr" listens on the "-cmd-addr" flag's address.
class CmdAddrTest : public PexhostTest {};

TEST_F(CmdAddrTest, AConsoleWithoutAddrListensOnTheFlagsAddress) {
  const int second = FreePort();
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-proc","c2.auth-password":"pw-c2"})");
  WriteFile("appconf.json", R"([{"id":"c2","type":"net.http.plgctrl",
      "conf":{"caption":"c2","ratelimit":"0/0","ratelimit-per":"0/0"}}])");
  Start({"-cmd-addr", "127.0.0.1:" + std::to_string(second)});
  const std::string url = "'http://127.0.0.1:" + std::to_string(second) + "/plug/status'";
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(url).status != 0; }, std::chrono::seconds(60)))
      << proc_->Output();
  EXPECT_EQ(Curl(url).status, 401);
  EXPECT_EQ(Curl(std::string(kAuth) + url).status, 200);
}

}  // namespace
}  // namespace pexhost::testing
