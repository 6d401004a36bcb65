// pexhost as a process with consoles declared beside "webctrl": what a closed console takes
// from the shared mux, what it leaves, and whose password guards what it leaves.
#include <gtest/gtest.h>

#include "ostrel/format.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

class ConsolesTest : public PexhostTest {
 protected:
  std::string At(int port, std::string_view path) const {
    return ostrel::Sprintf("'http://127.0.0.1:%d%s'", port, path);
  }
  // Closes the plug-in through the "/sys/cmd" reached at the port, with webctrl's password.
  Reply Close(int port, std::string_view id) {
    WriteFile("close.json", ostrel::Sprintf(R"({"id":"%s","type":"NONE"})", id));
    return Curl("-u admin:pw-web -H 'Content-Type: application/json' --data-binary @" +
                Path("close.json") + " " + At(port, "/sys/cmd"));
  }
};

// A later console that closes takes none of the first's pages; when "webctrl" closes, the
// pages it leaves ("/echo", the warning list, an executors' page, the web root) answer on the
// console still open, behind that console's password and no longer behind the closed one's.
TEST_F(ConsolesTest, PagesAClosedConsoleLeavesAreGuardedByOneStillOpen) {
  std::filesystem::create_directories(Dir() / "webroot");
  WriteFile("webroot/page.txt", "web");
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-web","c2.auth-password":"pw-c2",)"
                            R"("c3.auth-password":"pw-c3"})");
  const int c2 = FreePort(), c3 = FreePort();
  const std::string decl = R"({"id":"c%d","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:%d",)"
                           R"("ratelimit":"0/0","ratelimit-per":"0/0"}})";
  WriteFile("appconf.json",
            "[" + ostrel::Sprintf(decl, 2, c2) + "," + ostrel::Sprintf(decl, 3, c3) + "]");
  Start({"-configfile", "appconf.json"});
  for (int port : {c2, c3}) {
    ASSERT_TRUE(testutil::Eventually([&] { return Curl(At(port, "/echo")).status != 0; }, 60s))
        << proc_->Output();
  }

  ASSERT_EQ(Close(port_, "c3").body, R"({"code":0})");
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(At(c3, "/echo")).status == 0; }, 60s));
  for (std::string_view path : {"/plug/status", "/plug/changed", "/echo", "/page.txt"}) {
    EXPECT_EQ(Curl("-u admin:pw-web " + Url(path)).status, 200) << path;
  }

  ASSERT_EQ(Close(c2, "webctrl").body, R"({"code":0})");
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/echo")).status == 0; }, 60s));
  for (std::string_view path : {"/echo", "/plug/warning", "/plug/status/workers", "/page.txt"}) {
    const Reply open = Curl("-u admin:pw-c2 " + At(c2, path));
    EXPECT_EQ(open.status, 200) << path << "\n" << open.head;
    EXPECT_EQ(Curl("-u admin:pw-web " + At(c2, path)).status, 401) << path;
  }
  EXPECT_EQ(Curl("-u admin:pw-c2 " + At(c2, "/page.txt")).body, "web");
  // Its main pages went with it: c2 registered none of its own while webctrl held them.
  EXPECT_EQ(Curl("-u admin:pw-c2 " + At(c2, "/plug/status")).status, 404);
}

}  // namespace
}  // namespace pexhost::testing
