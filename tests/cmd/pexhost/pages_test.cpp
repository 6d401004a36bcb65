// pexhost as a process: the console's menus and index pages as a browser gets them, the
// cross-access headers, the WebSocket load test's runs and the raw TCP server's hex dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"
#include "ostrel/urlescape.h"
#include "program_fixture.h"
#include "testutil/loopback.h"

namespace pexhost::testing {
namespace {

constexpr std::string_view kPagesAuth = "-u admin:pw-pages ";

class PagesTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tcp_port_ = FreePort();
    std::filesystem::create_directories(Dir() / "up");
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-pages"})");
    WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"wsv","type":"net.ws.serv.v2023","conf":{"serviceurl":"/wsv"}},
      {"id":"tsvr","type":"net.tcpsvr",
       "conf":{"addr":"127.0.0.1:%d","monitor-recv-flag":2,"msgshowlvl":3}},
      {"id":"tclt","type":"net.tcpclt.raw","conf":{}},
      {"id":"up","type":"net.http.fileupload",
       "conf":{"pattern":"/up-test","root":"up","allow-anonymous":1}},
      {"id":"wst","type":"net.wsclt.test","conf":{}}])",
                                              tcp_port_));
    Start({"-configfile", "appconf.json"});
    // The console answers before the declaration is loaded; on a slow machine well before.
    // (Not a probe of the TCP server's port: its message list would show the probe.)
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return Console("/plug/wst/status").status == 200 &&
                 Console("/plug/tsvr/status").status == 200;
        },
        std::chrono::seconds(60)))
        << proc_->Output();
  }
  Reply Console(const std::string& path, const std::string& extra = "") {
    return Curl(std::string(kPagesAuth) + extra + Url(path));
  }
  // The value of a header of the reply, empty when it has none.
  static std::string HeaderOf(const Reply& reply, std::string_view name) {
    std::istringstream lines(reply.head);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos &&
          ostrel::EqualFold(std::string_view(line).substr(0, colon), name)) {
        return std::string(ostrel::Trim(std::string_view(line).substr(colon + 1)));
      }
    }
    return {};
  }
  static std::string JsonText(std::string_view body, std::string_view key) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(body);
    return err || !doc ? "<" + std::string(body) + ">" : doc->StringByName(key, "");
  }
  Reply Cmd(const std::string& declaration) {
    WriteFile("cmd.json", declaration);
    return Console("/sys/cmd",
                   "-H 'Content-Type: application/json' --data-binary @" + Path("cmd.json") + " ");
  }

  int tcp_port_ = 0;
};

// Menus and index pages are the host's own bytes: HTML, as the server labels them by their
// first bytes, so their links are links. A reply that can begin with a peer's bytes stays
// plain text.
TEST_F(PagesTest, IndexPagesAreHtmlAndRepliesLedByAPeerStayPlainText) {
  struct Case {
    std::string path;
    std::string extra;
    std::string type;
  };
  const Case cases[] = {
      {"/plug/wsv/status", "", "text/html; charset=utf-8"},
      {"/plug/status?id=wsv", "", "text/html; charset=utf-8"},
      {"/plug/tsvr/status", "", "text/html; charset=utf-8"},
      {"/plug/statuslist", "", "text/html; charset=utf-8"},
      {"/plug/status", "", "text/plain; charset=utf-8"},
      {"/echo", "--data-binary '<html><script>alert(1)</script>' ", "text/plain; charset=utf-8"},
      {"/plug/status/ostrel/chantask?all=1", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const Reply reply = Console(c.path, c.extra);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(HeaderOf(reply, "Content-Type"), c.type) << c.path << "\n" << reply.head;
    EXPECT_EQ(HeaderOf(reply, "X-Content-Type-Options"), "nosniff") << c.path;
  }
}

// Every menu writes its links byte for byte: "&" between the parameters, never "&amp;".
TEST_F(PagesTest, MenusCarryTheirLinksAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plug/statuslist", R"(<div><a href="statuslist?type=1&n=100&searchval=">lst</a></div>)"},
      {"/plug/statuslist", R"(<div><a href="status/workers?id=&detail=0">workers</a></div>)"},
      {"/plug/tsvr/status",
       R"(<div><a href="status?type=1&n=100&searchval=">client-lst</a></div>)"},
      {"/plug/tclt/status", R"(<div><a href="status?type=98&n=100&searchval=">msglist</a></div>)"},
      {"/plug/up/status", R"(<div><a href="status?type=98&n=100&searchval=">msglist</a></div>)"},
      {"/plug/wsv/status", R"(<div><a href="status?type=1&n=100&searchval=">lst</a></div>)"},
  };
  for (const auto& [path, line] : cases) {
    const Reply menu = Console(path);
    EXPECT_NE(menu.body.find(line), std::string::npos) << path << "\n" << menu.body;
    EXPECT_EQ(menu.body.find("&amp;"), std::string::npos) << path << "\n" << menu.body;
  }
}

TEST_F(PagesTest, PluginPagesCarryTheConsolesCrossAccessHeaders) {
  const Reply page = Console("/plug/wsv/status");
  EXPECT_EQ(HeaderOf(page, "Access-Control-Allow-Credential"), "true") << page.head;
  EXPECT_EQ(HeaderOf(page, "Access-Control-Allow-Credentials"), "") << page.head;
  EXPECT_EQ(HeaderOf(page, "Access-Control-Allow-Origin"), "*") << page.head;
}

// The load test: a run aimed by the request, or declared for longer than ten minutes, starts;
// the bounds on the clients and the data stay.
TEST_F(PagesTest, LoadTestRunsAtTheRequestsUrlForAsLongAsAsked) {
  const std::string target = ostrel::Sprintf("ws://127.0.0.1:%d/wsclt-target", port_);
  const Reply started = Console("/plug/wst/do?action=1&client-n=1&secs=5&topic-n=1&data-n=0&url=" +
                                ostrel::QueryEscape(target));
  EXPECT_EQ(JsonText(started.body, "msg"), "测试开始") << started.body;
  // The client's upgrade reached the console's listener on the request's path.
  EXPECT_TRUE(testutil::Eventually([&] {
    return Console("/plug/statuslist?type=1&json=1&searchval=/wsclt-target")
               .body.find("\"/wsclt-target\"") != std::string::npos;
  })) << proc_->Output();

  struct Case {
    std::string key;
    std::int64_t value;
    std::string msg;  // empty: the run starts
  };
  const Case cases[] = {
      {"secs", 900, ""},
      {"secs", 0, "secs不能小于1:0"},
      {"client-n", 1001, "client-n必须在1到1000之间:1001"},
      {"data-n", 16777217, "data-n必须在0到16777216之间:16777217"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.value));
    std::map<std::string, std::int64_t> run = {{"client-n", 1}, {"topic-n", 1}, {"data-n", 0}};
    run[c.key] = c.value;
    std::string values;
    for (const auto& [key, value] : run)
      values += ostrel::Sprintf(R"(,"%s":%d)", key, value);
    const std::string id = "wst" + std::to_string(++n);
    const Reply made = Cmd(
        ostrel::Sprintf(R"({"id":"%s","type":"net.wsclt.test","conf":{"url":"%s","do":{%s}}})", id,
                        ostrel::Sprintf("ws://127.0.0.1:%d/wsclt-long", port_), values.substr(1)));
    EXPECT_EQ(made.status, 200);
    if (c.msg.empty()) {
      EXPECT_EQ(made.body, "");
      EXPECT_NE(Console("/plug/" + id + "/status").body.find("15m0s"), std::string::npos);
    } else {
      EXPECT_EQ(JsonText(made.body, "msg"), c.msg) << made.body;
    }
  }
  const Reply refused =
      Console("/plug/wst/do?action=1&client-n=1001&url=" + ostrel::QueryEscape(target));
  EXPECT_EQ(JsonText(refused.body, "msg"), "client-n必须在1到1000之间:1001") << refused.body;
}

// Every byte value once, in order, as the dump writes it: upper-case digits, high nibble first.
constexpr std::string_view kByteRampHex =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
    "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F"
    "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
    "606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F"
    "808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F"
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"
    "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"
    "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";

// Monitor flag 2 writes each block read (at most 1024 bytes) whole in hexadecimal.
TEST_F(PagesTest, TcpServerDumpsWholeBlocksInHex) {
  std::string block(1024, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i % 256);
  int peer = -1;
  ASSERT_TRUE(testutil::Eventually([&] {
    peer = testutil::DialFrom("127.0.0.1", tcp_port_);
    return peer >= 0;
  }));
  ASSERT_EQ(::write(peer, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  std::string want;
  for (int i = 0; i < 4; ++i)
    want += kByteRampHex;
  std::string got;
  EXPECT_TRUE(testutil::Eventually([&] {
    // Newest first; one entry per block read.
    std::istringstream lines(Console("/plug/tsvr/status?type=98&n=100").body);
    std::vector<std::string> hex;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.rfind("]:");
      if (at != std::string::npos) hex.push_back(line.substr(at + 2));
    }
    std::reverse(hex.begin(), hex.end());
    got.clear();
    for (const std::string& h : hex)
      got += h;
    return got == want;
  })) << got;
  ::close(peer);
}

}  // namespace
}  // namespace pexhost::testing
