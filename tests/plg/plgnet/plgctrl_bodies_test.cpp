// Console pages given a body the server could not read (too large, cut short, a read
// deadline): an error reply, never a page run on an empty object; and the admin's bodies read
// whole while strangers hold the peer memory budget.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "console_fixture.h"
#include "goutils/dnet/memory_budget.h"
#include "ostrel/base64.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "tcp_peer.h"

namespace plg::plgnet {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeclaredId = "body-decl";

// The body cap of the test's server.
constexpr std::size_t kMaxBody = 16 << 10;

// A declaration of about 10 KiB: past what a body read takes without the budget, within the
// cap.
std::string Declaration() {
  return ostrel::Sprintf(R"({"id":"%s","type":"plg.hello","conf":{"pad":"%s"}})", kDeclaredId,
                         std::string(10 << 10, 'p'));
}

// Writes what it can; a server that closed early ends it (no SIGPIPE).
void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Reply {
  int status = 0;  // 0: the connection ended without a reply
  std::string body;
};

// How a body fails to arrive. Over the cap: sent in chunks (no length to refuse it by) with
// spaces after the declaration.
enum class Cut { kNone, kOverCap, kHalfClosed, kStalled };

class ConsoleBodiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctrl_ = testing::StartConsole("bodies", R"("ratelimit":"0/0","ratelimit-per":"0/0")");
    (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":"bd-hello","type":"plg.hello","conf":{}})");
    // The console's pages through a server of the shared mux with a small body cap, whose
    // reads give up soon.
    server_ = new goutils::gohttp::testing::TestServer(nullptr, [](goutils::gohttp::GoHttpServ& s) {
      s.MaxBodyBytes = kMaxBody;
      s.ReadIdleTimeout = 500ms;
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    plgbase::PlgLoadCloseConfEx("bd-hello", 0);
    (void)ctrl_->Close();
    ctrl_.reset();
  }

  // POSTs `body` as JSON, sending all of it, or a start of it as `cut` says; with the console's
  // credentials unless `anonymous`.
  static Reply Post(std::string_view path, const std::string& body, Cut cut,
                    bool anonymous = false) {
    const int fd = testing::Dial(server_->Port());
    EXPECT_GE(fd, 0);
    timeval wait{60, 0};  // the longest any reply may take
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string creds = std::string(testing::kUser) + ":" + std::string(testing::kPassword);
    const std::string length = cut == Cut::kOverCap
                                   ? std::string("Transfer-Encoding: chunked")
                                   : ostrel::Sprintf("Content-Length: %d", body.size());
    const std::string auth =
        anonymous ? "" : "Authorization: Basic " + ostrel::Base64Encode(creds) + "\r\n";
    const std::string head = ostrel::Sprintf(
        "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Type: application/json\r\n%s\r\n"
        "Connection: close\r\n\r\n",
        path, auth, length);
    Send(fd, head);
    if (cut == Cut::kOverCap) {
      const std::string chunk = body + std::string(kMaxBody, ' ');
      Send(fd, ostrel::Sprintf("%x\r\n%s\r\n0\r\n\r\n", chunk.size(), chunk));
    } else {
      Send(fd, cut == Cut::kNone ? std::string_view(body) : std::string_view(body).substr(0, 100));
    }
    if (cut == Cut::kHalfClosed) ::shutdown(fd, SHUT_WR);
    const std::string out = testing::ReadN(fd, std::size_t{1} << 20);
    ::close(fd);
    Reply reply;
    if (out.size() > 12 && out.starts_with("HTTP/1.1 ")) reply.status = std::atoi(out.c_str() + 9);
    if (auto end = out.find("\r\n\r\n"); end != std::string::npos) reply.body = out.substr(end + 4);
    return reply;
  }

  static inline std::shared_ptr<NetHttpPlgCtrl> ctrl_;
  static inline goutils::gohttp::testing::TestServer* server_ = nullptr;
};

TEST_F(ConsoleBodiesTest, AnUnreadableBodyIsAnErrorOnEveryPageThatReadsOne) {
  const std::string decl = Declaration();
  struct Case {
    const char* name;
    Cut cut;
    int status;  // 0: the connection ends without a reply
    std::string_view body;
  };
  const Case cases[] = {
      {"over the size bound", Cut::kOverCap, 413, "http: request body too large\n"},
      {"cut short", Cut::kHalfClosed, 400, "unexpected EOF\n"},
      {"a read deadline", Cut::kStalled, 0, ""},
  };
  for (const Case& c : cases) {
    for (std::string_view path :
         {"/sys/cmd", "/sys/reload", "/echo", "/plug/bd-hello/do", "/plug/status",
          "/plug/statuslist", "/plug/do?id=bd-hello", "/plug/changed"}) {
      const Reply reply = Post(path, decl, c.cut);
      EXPECT_EQ(reply.status, c.status) << c.name << " " << path << ": " << reply.body;
      EXPECT_EQ(reply.body, c.body) << c.name << " " << path;
    }
    EXPECT_FALSE(plgbase::FindPluginByID(kDeclaredId)) << c.name << ": declared";
  }
  // The same body read whole declares the plug-in.
  const Reply loaded = Post("/sys/cmd", decl, Cut::kNone);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, "");
  EXPECT_TRUE(plgbase::FindPluginByID(kDeclaredId));
  plgbase::PlgLoadCloseConfEx(kDeclaredId, 0);
}

// Strangers hold the peer memory budget whole: a stranger's body is refused with 503, while a
// body sent with the console's credentials is not held from that budget and declares.
TEST_F(ConsoleBodiesTest, TheAdminsBodyIsNotHeldFromTheStrangersBudget) {
  goutils::gohttp::DefaultHttpServeMux()->RegisterHandleFunc(
      "/bd-plain", [](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
        auto [body, err] = r.ReadAll();
        if (err) return goutils::gohttp::ReplyBodyError(w, err);
        (void)w.Write(std::to_string(body.size()));
      });
  auto& budget = goutils::dnet::PeerMemoryBudget();
  goutils::dnet::BudgetLease others(budget);
  ASSERT_TRUE(others.GrowTo(budget.Limit() - budget.InUse(), "test"));
  const Reply stranger = Post("/bd-plain", Declaration(), Cut::kNone, true);
  EXPECT_EQ(stranger.status, 503) << stranger.body;
  EXPECT_EQ(stranger.body, "http: peer memory budget reached\n");
  const Reply admin = Post("/sys/cmd", Declaration(), Cut::kNone);
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_TRUE(plgbase::FindPluginByID(kDeclaredId));
  plgbase::PlgLoadCloseConfEx(kDeclaredId, 0);
  goutils::gohttp::DefaultHttpServeMux()->UnRegisterHandleFunc("/bd-plain");
}

}  // namespace
}  // namespace plg::plgnet
