// The console in a real browser: headless Chromium logs in with Basic credentials, renders
// the menu and a table page, shows a peer's markup as text without running it, and runs no
// script of a page uploaded into a served folder.
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace pexhost::testing {
namespace {

std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

class BrowserTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chromium_ = Chromium();
    if (chromium_.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
        FAIL() << "chromium is not installed";
      }
      GTEST_SKIP() << "chromium is not installed";
    }
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-browser"})");
    WriteFile("appconf.json", R"([{"id":"hello","type":"plg.hello","conf":{}}])");
    shots_ = BuildDir() / "browser";
    std::filesystem::create_directories(shots_);
  }
  // Chromium's flags for a run in a fresh profile with nothing contacting the network.
  std::string Browser(std::string_view what) {
    const std::string profile = Path("profile-" + std::to_string(++runs_));
    return chromium_ +
           " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
           " --disable-background-networking --disable-component-update --disable-sync"
           " --virtual-time-budget=5000 --window-size=1200,700 --user-data-dir=" +
           profile + " " + std::string(what);
  }
  std::string LoginUrl(std::string_view path) const {
    return "'http://admin:pw-browser@127.0.0.1:" + std::to_string(port_) + std::string(path) + "'";
  }
  // The DOM after the page's scripts ran, and a screenshot kept under the build folder.
  std::string Render(std::string_view path, std::string_view shot) {
    (void)pexhost::testing::Run(
        Browser("--screenshot=" + (shots_ / shot).string() + " " + LoginUrl(path)) +
        " >/dev/null 2>&1");
    EXPECT_TRUE(std::filesystem::exists(shots_ / shot)) << shot;
    return pexhost::testing::Run(Browser("--dump-dom " + LoginUrl(path)) + " 2>/dev/null");
  }

  std::string chromium_;
  std::filesystem::path shots_;
  int runs_ = 0;
};

TEST_F(BrowserTest, LogsInRendersTheMenuAndATableWithPeerMarkupAsText) {
  Start({"-configfile", "appconf.json"});
  // A peer asks for a path holding markup; the console lists the path in its records.
  (void)Curl(Url("/x%3Cimg%20src=x%20onerror=document.body.dataset.pwned=1%3E"));

  const std::string menu = Render("/plug/statuslist", "menu.png");
  EXPECT_NE(menu.find("<a href=\"statuslist?type=99\">status</a>"), std::string::npos) << menu;
  EXPECT_NE(menu.find("<a href=\"changed\">changed</a>"), std::string::npos) << menu;

  const std::string table = Render("/plug/statuslist?type=1&n=100&searchval=", "requests.png");
  // The caption row and a cell of the rendered table.
  EXPECT_NE(table.find("<td class=\"title\">id</td>"), std::string::npos) << table;
  EXPECT_NE(table.find("<td>/plug/statuslist</td>"), std::string::npos) << table;
  // The peer's markup is a text cell: escaped in the DOM, no image element, never run.
  EXPECT_NE(table.find("<td>/x&lt;img src=x onerror=document.body.dataset.pwned=1&gt;</td>"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("<img"), std::string::npos) << table;
  EXPECT_EQ(table.find("data-pwned"), std::string::npos) << table;
  // Credentials the browser sent are masked in the listed request heads.
  EXPECT_EQ(table.find("pw-browser"), std::string::npos);
  EXPECT_EQ(table.find("YWRtaW46cHctYnJvd3Nlcg"), std::string::npos)
      << "admin:pw-browser in Base64";
}

// The same page runs its script from the console's web root, which shows that the check sees
// a script run; uploaded into a served folder and opened in the console's origin, it does not.
TEST_F(BrowserTest, APageUploadedIntoAServedFolderRunsNoScriptInTheConsolesOrigin) {
  WriteFile("appconf.json", R"([{"id":"up","type":"net.http.fileupload","conf":{
    "pattern":"/up","root":"pub","view-pattern":"/pub/","allow-anonymous":1}}])");
  const std::string page =
      "<html><body><p>a page</p>"
      "<script>document.body.setAttribute('data-ran', 'yes')</script></body></html>";
  WriteFile("page.html", page);
  std::filesystem::create_directories(Dir() / "webroot");
  WriteFile("webroot/control.html", page);
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] {
    return Curl("-F 'upfile=@" + Path("page.html") + "' " + Url("/up?filename=evil.html")).status ==
           200;
  })) << proc_->Output();
  const Reply served = Curl(Url("/pub/evil.html"));
  EXPECT_NE(served.head.find("Content-Security-Policy: sandbox"), std::string::npos) << served.head;
  EXPECT_NE(served.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << served.head;

  const std::string control = Render("/control.html", "webroot-page.png");
  ASSERT_NE(control.find("data-ran=\"yes\""), std::string::npos) << control;
  const std::string uploaded = Render("/pub/evil.html", "uploaded-page.png");
  EXPECT_NE(uploaded.find("<p>a page</p>"), std::string::npos) << uploaded;
  EXPECT_EQ(uploaded.find("data-ran=\"yes\""), std::string::npos) << uploaded;
}

}  // namespace
}  // namespace pexhost::testing
