// pexhost as a process with consoles declared beside "webctrl": what a closed console takes
// from the shared mux, what it leaves, whose password guards what it leaves, and whose limits
// hold after it closed.
#include <gtest/gtest.h>

#include <iostream>

#include "ostrel/format.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// "webctrl" (password pw-web) and the consoles c2 and c3 (pw-c2, pw-c3) on ports of their own,
// all on the one shared mux, and a web root.
class ConsolesTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(Dir() / "webroot");
    WriteFile("webroot/page.txt", "web");
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-web","c2.auth-password":"pw-c2",)"
                              R"("c3.auth-password":"pw-c3"})");
    const std::string decl =
        R"({"id":"c%d","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:%d",)"
        R"("ratelimit":"0/0","ratelimit-per":"0/0"}})";
    WriteFile("appconf.json",
              "[" + ostrel::Sprintf(decl, 2, c2_) + "," + ostrel::Sprintf(decl, 3, c3_) + "]");
    Start({"-configfile", "appconf.json"});
    for (int port : {c2_, c3_}) {
      ASSERT_TRUE(testutil::Eventually([&] { return Curl(At(port, "/echo")).status != 0; }, 60s))
          << proc_->Output();
    }
  }
  std::string At(int port, std::string_view path) const {
    return ostrel::Sprintf("'http://127.0.0.1:%d%s'", port, path);
  }
  // Closes the console through the "/sys/cmd" reached at the port, with webctrl's password,
  // and waits until its own port answers no more.
  void Close(int port, std::string_view id, int its_port) {
    WriteFile("close.json", ostrel::Sprintf(R"({"id":"%s","type":"NONE"})", id));
    ASSERT_EQ(Curl("-u admin:pw-web -H 'Content-Type: application/json' --data-binary @" +
                   Path("close.json") + " " + At(port, "/sys/cmd"))
                  .body,
              R"({"code":0})");
    ASSERT_TRUE(testutil::Eventually([&] { return Curl(At(its_port, "/echo")).status == 0; }, 60s));
  }

  const int c2_ = FreePort(), c3_ = FreePort();
};

// A later console that closes takes none of the first one's pages.
TEST_F(ConsolesTest, ClosingALaterConsoleLeavesTheFirstOnesPages) {
  Close(port_, "c3", c3_);
  for (std::string_view path : {"/plug/status", "/plug/changed", "/plug/statuslist", "/echo",
                                "/plug/warning", "/page.txt"}) {
    EXPECT_EQ(Curl("-u admin:pw-web " + Url(path)).status, 200) << path;
  }
}

// When "webctrl" closes, the pages it leaves ("/echo", the warning list, an executors' page,
// the web root) answer on the console still open, behind that console's password and no
// longer behind the closed one's; its main pages went with it.
TEST_F(ConsolesTest, PagesAClosedConsoleLeavesAreGuardedByOneStillOpen) {
  Close(c2_, "webctrl", port_);
  for (std::string_view path : {"/echo", "/plug/warning", "/plug/status/workers", "/page.txt"}) {
    const Reply open = Curl("-u admin:pw-c2 " + At(c2_, path));
    EXPECT_EQ(open.status, 200) << path << "\n" << open.head;
    EXPECT_EQ(Curl("-u admin:pw-web " + At(c2_, path)).status, 401) << path;
  }
  EXPECT_EQ(Curl("-u admin:pw-c2 " + At(c2_, "/page.txt")).body, "web");
  // c2 registered no main page of its own while webctrl held them.
  EXPECT_EQ(Curl("-u admin:pw-c2 " + At(c2_, "/plug/status")).status, 404);
}

// The limits of the console made last hold every request after it closed too, until a console
// made later replaces them: a closed console's hook used to give way to the one made before it
// (here none).
TEST_F(ConsolesTest, AClosedConsolesLimitsHoldUntilAConsoleMadeLaterReplacesThem) {
  // 20 requests on one connection from an address of their own (its own buckets), as fast as
  // they are answered: how many were admitted.
  int client = 10;
  auto admitted = [&] {
    const std::string out = pexhost::testing::Run(ostrel::Sprintf(
        "curl -s -o /dev/null -w '%%{http_code}\\n' --interface 127.0.0.%d -u admin:pw-web %s",
        client++, Url("/echo?n=[1-20]")));
    int n = 0;
    for (std::size_t at = out.find("200"); at != std::string::npos; at = out.find("200", at + 3))
      ++n;
    return n;
  };
  // Loads a console through webctrl's "/sys/cmd", its limits willing.
  auto load = [&](std::string_view id, int port, std::string_view limits) {
    WriteFile("load.json",
              ostrel::Sprintf(R"({"id":"%s","type":"net.http.plgctrl","conf":{)"
                              R"("addr":"127.0.0.1:%d","ratelimit":"%s","ratelimit-per":"0/0"}})",
                              id, port, limits));
    return testutil::Eventually(
        [&] {
          return Curl("-u admin:pw-web -H 'Content-Type: application/json' --data-binary @" +
                      Path("load.json") + " " + Url("/sys/cmd"))
                     .status == 200;
        },
        60s);
  };
  ASSERT_TRUE(load("c3", c3_, "2/2"));
  const int open = admitted();
  Close(port_, "c3", c3_);
  const int closed = admitted();
  ASSERT_TRUE(load("c4", FreePort(), "0/0"));
  const int replaced = admitted();
  std::cout << "admitted of 20: " << open << " with c3 open, " << closed << " after it closed, "
            << replaced << " once c4 was made\n";
  // 2 at once, and one more each half second the requests take.
  EXPECT_LE(open, 10);
  EXPECT_LE(closed, 10) << "the closed console's limits gave way";
  EXPECT_EQ(replaced, 20) << "a console made later, without limits, replaces them";
}

class LoneConsoleTest : public PexhostTest {};

// A process with one console, loaded again with new limits: its warnings (the list at
// "/plug/warning" and the log) hold no line saying its own login or limits take no effect. With
// the serial of the entry hook stored before its increment, a lone console said that its limits
// were overridden by a console made later.
TEST_F(LoneConsoleTest, ItsWarningsSayNothingOfItsOwnSettings) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-lone"})");
  Start();
  WriteFile("cmd.json",
            R"({"id":"webctrl","type":"net.http.plgctrl","conf":{"ratelimit":"50/50"}})");
  ASSERT_EQ(Curl("-u admin:pw-lone -H 'Content-Type: application/json' --data-binary @" +
                 Path("cmd.json") + " " + Url("/sys/cmd"))
                .status,
            200);
  // The reload is done once the console shows its new limits.
  ASSERT_TRUE(testutil::Eventually([&] {
    return Curl("-u admin:pw-lone " + Url("/plug/status")).body.find("50/50") != std::string::npos;
  })) << Curl("-u admin:pw-lone " + Url("/plug/status")).body;
  const std::string warnings = Curl("-u admin:pw-lone " + Url("/plug/warning")).body;
  const std::string output = proc_->Output();
  for (const std::string_view line : {"take no effect", "guards nothing"}) {
    EXPECT_EQ(warnings.find(line), std::string::npos) << line << "\n" << warnings;
    EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
