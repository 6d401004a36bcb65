// The console in a real browser: headless Chromium logs in with Basic credentials, renders
// the menu and a table page, shows a peer's markup as text without running it, runs no
// script of a page uploaded into a served folder (also once its upload plug-in is gone and
// after a restart), and runs the operator's own pages as written.
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace pexhost::testing {
namespace {

// A page whose script marks the body when it runs.
constexpr std::string_view kScriptPage =
    "<html><body><p>a page</p>"
    "<script>document.body.setAttribute('data-ran', 'yes')</script></body></html>";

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

  // Opens the page and waits until `expression` gives `wanted` on it; the last value.
  std::string EvaluateUntil(std::string_view path, std::string_view expression,
                            std::string_view wanted) {
    const char* src = std::getenv("PEX_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tests/cmd/pexhost/browser_page.py";
    std::string out = pexhost::testing::Run("/usr/bin/python3 " + script + " " + chromium_ + " " +
                                            Path("profile-" + std::to_string(++runs_)) +
                                            " 'http://127.0.0.1:" + std::to_string(port_) +
                                            std::string(path) + "' '" + std::string(expression) +
                                            "' " + std::string(wanted) + " 60 2>&1");
    while (out.ends_with('\n'))
      out.pop_back();
    return out;
  }

  // Uploads `page` as `name` through "/up" once the declarations are loaded.
  bool UploadPage(const std::string& name, std::string_view page) {
    WriteFile("page.html", page);
    return testutil::Eventually([&] {
      return Curl("-F 'upfile=@" + Path("page.html") + "' " + Url("/up?filename=" + name)).status ==
             200;
    });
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
  const std::string page(kScriptPage);
  std::filesystem::create_directories(Dir() / "webroot");
  WriteFile("webroot/control.html", page);
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(UploadPage("evil.html", page)) << proc_->Output();
  const Reply served = Curl(Url("/pub/evil.html"));
  EXPECT_NE(served.head.find("Content-Security-Policy: sandbox"), std::string::npos) << served.head;
  EXPECT_NE(served.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << served.head;

  const std::string control = Render("/control.html", "webroot-page.png");
  ASSERT_NE(control.find("data-ran=\"yes\""), std::string::npos) << control;
  const std::string uploaded = Render("/pub/evil.html", "uploaded-page.png");
  EXPECT_NE(uploaded.find("<p>a page</p>"), std::string::npos) << uploaded;
  EXPECT_EQ(uploaded.find("data-ran=\"yes\""), std::string::npos) << uploaded;
}

// A file server over a folder of the operator's own serves its pages as written: the page runs
// its script and talks to a WebSocket topic service of the same host. A page uploaded into an
// upload plug-in's root is sandboxed wherever it is served from, by its view or a file server.
TEST_F(BrowserTest, TheOperatorsPagesRunAndUploadedPagesStaySandboxed) {
  WriteFile("appconf.json", R"([
    {"id":"topics","type":"net.ws.service","conf":{"serviceurl":"/ws/topics"}},
    {"id":"site","type":"net.http.filesvr","conf":{"pattern":"/site/","path":"site"}},
    {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"pub","allow-anonymous":1}},
    {"id":"pubfs","type":"net.http.filesvr","conf":{"pattern":"/pubfs/","path":"pub"}}])");
  const std::string page =
      "<html><body><p>a page</p><script>"
      "document.body.setAttribute('data-ran', 'yes');"
      "const ws = new WebSocket('ws://' + location.host + '/ws/topics');"
      "ws.onopen = () => ws.send(JSON.stringify({__topic: '__ECHO', say: 'hi'}));"
      "ws.onmessage = (e) => { if (JSON.parse(e.data).say === 'hi') "
      "document.body.setAttribute('data-ws', 'echoed'); };"
      "ws.onerror = () => document.body.setAttribute('data-ws', 'error');"
      "</script></body></html>";
  std::filesystem::create_directories(Dir() / "site");
  WriteFile("site/page.html", page);
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(UploadPage("evil.html", page)) << proc_->Output();

  const Reply own = Curl(Url("/site/page.html"));
  EXPECT_EQ(own.body, page);
  EXPECT_EQ(own.head.find("Content-Security-Policy"), std::string::npos) << own.head;
  EXPECT_EQ(EvaluateUntil("/site/page.html", "document.body.dataset.ws || \"\"", "echoed"),
            "echoed");
  const std::string rendered = Render("/site/page.html", "operator-page.png");
  EXPECT_NE(rendered.find("data-ran=\"yes\""), std::string::npos) << rendered;

  const Reply uploaded = Curl(Url("/pubfs/evil.html"));
  EXPECT_EQ(uploaded.body, page);
  EXPECT_NE(uploaded.head.find("Content-Security-Policy: sandbox"), std::string::npos)
      << uploaded.head;
  const std::string stranger = Render("/pubfs/evil.html", "uploaded-by-file-server.png");
  EXPECT_NE(stranger.find("<p>a page</p>"), std::string::npos) << stranger;
  EXPECT_EQ(stranger.find("data-ran=\"yes\""), std::string::npos) << stranger;
}

// A page a stranger uploaded stays sandboxed for as long as it exists: after its upload
// plug-in is removed, and after a restart without it, a file server over the folder still
// sends it sandboxed and Chromium runs none of its script. The operator's own page in the same
// folder runs its script there once no upload plug-in stores into the folder, which shows the
// check sees a script run.
TEST_F(BrowserTest, AnUploadedPageStaysSandboxedAfterItsPlugInIsRemovedAndARestart) {
  WriteFile("appconf.json", R"([
    {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"pub","allow-anonymous":1}},
    {"id":"pubfs","type":"net.http.filesvr","conf":{"pattern":"/pubfs/","path":"pub"}}])");
  const std::string page(kScriptPage);
  std::filesystem::create_directories(Dir() / "pub");
  WriteFile("pub/own.html", page);
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(UploadPage("evil.html", page)) << proc_->Output();
  WriteFile("remove-up.json", R"({"id":"up","type":"NONE"})");
  const Reply removed =
      Curl("-u admin:pw-browser -H 'Content-Type: application/json' --data-binary @" +
           Path("remove-up.json") + " " + Url("/sys/cmd"));
  ASSERT_EQ(removed.status, 200) << removed.body;
  ASSERT_NE(Curl("-F 'upfile=@" + Path("page.html") + "' " + Url("/up?filename=late.html")).status,
            200)
      << "the upload plug-in is gone";

  const auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    const Reply uploaded = Curl(Url("/pubfs/evil.html"));
    EXPECT_EQ(uploaded.body, page);
    EXPECT_NE(uploaded.head.find("Content-Security-Policy: sandbox"), std::string::npos)
        << uploaded.head;
    EXPECT_NE(uploaded.head.find("X-Content-Type-Options: nosniff"), std::string::npos)
        << uploaded.head;
    const Reply own = Curl(Url("/pubfs/own.html"));
    EXPECT_EQ(own.body, page);
    EXPECT_EQ(own.head.find("Content-Security-Policy"), std::string::npos) << own.head;

    const std::string shot = std::string(when.substr(0, when.find(':')));
    const std::string operators = Render("/pubfs/own.html", "own-page-" + shot + ".png");
    ASSERT_NE(operators.find("data-ran=\"yes\""), std::string::npos) << operators;
    const std::string stranger = Render("/pubfs/evil.html", "uploaded-page-" + shot + ".png");
    EXPECT_NE(stranger.find("<p>a page</p>"), std::string::npos) << stranger;
    EXPECT_EQ(stranger.find("data-ran=\"yes\""), std::string::npos) << stranger;
  };
  check("removed: the upload plug-in is gone");

  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->WaitExit(std::chrono::seconds(30)), 0) << proc_->Output();
  WriteFile("appconf.json", R"([
    {"id":"pubfs","type":"net.http.filesvr","conf":{"pattern":"/pubfs/","path":"pub"}}])");
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/pubfs/own.html")).status == 200; }))
      << proc_->Output();
  check("restarted: no upload plug-in declared");
}

}  // namespace
}  // namespace pexhost::testing
