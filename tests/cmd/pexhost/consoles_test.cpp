// pexhost as a process with consoles declared beside "webctrl": what a closed console takes
// from the shared mux, what it leaves, and whose password guards what it leaves.
#include <gtest/gtest.h>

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

// When the newest console closes, the limits of the one made before it hold every request
// again: a hook left bound to the closed console let every request through.
TEST_F(ConsolesTest, WhenTheNewestConsoleClosesTheOneBeforeItLimits) {
  WriteFile("c2.json", ostrel::Sprintf(R"({"id":"c2","type":"net.http.plgctrl","conf":{)"
                                       R"("addr":"127.0.0.1:%d","ratelimit":"1/1",)"
                                       R"("ratelimit-per":"0/0"}})",
                                       c2_));
  ASSERT_EQ(Curl("-u admin:pw-web -H 'Content-Type: application/json' --data-binary @" +
                 Path("c2.json") + " " + Url("/sys/cmd"))
                .status,
            200);
  Close(port_, "c3", c3_);
  int limited = 0;
  for (int i = 0; i < 10; ++i) {
    if (Curl("-u admin:pw-web " + Url("/echo")).status == 503) ++limited;
  }
  EXPECT_GT(limited, 0) << "no limit held after the newest console closed";
}

}  // namespace
}  // namespace pexhost::testing
