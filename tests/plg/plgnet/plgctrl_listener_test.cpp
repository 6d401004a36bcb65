// The console's listener task: a new listen on an "addr" change, the retry after a failed
// listen on the console's clock, and the switch of the web root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "console_fixture.h"
#include "testutil/files.h"
#include "testutil/servers.h"

namespace plg::plgnet {
namespace {

using testing::ConsoleUrl;
using testing::Creds;
using testing::Curl;

void Reload(NetHttpPlgCtrl& ctrl, std::string_view keys) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(
      ostrel::Sprintf(R"({"auth-password":"%s",%s})", testing::kPassword, keys));
  ASSERT_FALSE(err);
  ASSERT_FALSE(ctrl.ReloadConf(*doc));
}

std::string EchoAt(int port) {
  return Curl("'http://127.0.0.1:" + std::to_string(port) + "/echo'").body;
}

// A loopback port held by a listening socket of the test.
class HeldPort {
 public:
  HeldPort() : port_(testutil::FreePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~HeldPort() { Free(); }
  void Free() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

// A manual clock that counts the waits begun on it.
class CountingClock final : public ostrel::ManualClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 ostrel::MonoTime deadline, const std::function<bool()>& pred) override {
    waits.fetch_add(1);
    return ManualClock::WaitUntil(cv, lock, deadline, pred);
  }
  std::atomic<int> waits{0};
};

TEST(ConsoleListenerTest, AChangedAddrListensAnew) {
  auto ctrl = testing::StartConsole("listen-move", R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  NetHttpPlgCtrl::Timings t;
  t.min_served = std::chrono::seconds(0);  // a server closed at once is no failed start here
  ctrl->SetTimings(t);
  const int first = ctrl->ListenPort();
  ASSERT_NE(EchoAt(first), "");
  const int second = testutil::FreePort();
  Reload(*ctrl, ostrel::Sprintf(R"("addr":"127.0.0.1:%d")", second));
  ASSERT_TRUE(testutil::Eventually([&] { return ctrl->ListenPort() == second; }));
  EXPECT_NE(EchoAt(second), "");
  EXPECT_EQ(Curl("'http://127.0.0.1:" + std::to_string(first) + "/echo'").status, 0)
      << "the old address is closed";
  (void)ctrl->Close();
}

TEST(ConsoleListenerTest, AFailedListenIsRetriedAfterTenSecondsOfItsClock) {
  plgbase::RegisterPlgBase();
  RegisterPlgNet();
  CountingClock clock;
  HeldPort held;
  auto ctrl = std::make_shared<NetHttpPlgCtrl>("listen-retry", clock);
  ctrl->OnCreate();
  Reload(*ctrl, ostrel::Sprintf(R"("addr":"127.0.0.1:%d","ratelimit":"0/0")", held.Port()));
  EXPECT_EQ(ctrl->ListenPort(), 0) << "the port is taken";
  // The configuration's wait for the first attempt, then the task's wait before the retry.
  ASSERT_TRUE(testutil::Eventually([&] { return clock.waits.load() >= 2; }));
  held.Free();
  // The clock stands still: no retry comes, however long the wait in real time.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(testutil::Eventually([&] { return ctrl->ListenPort() != 0; },
                                    std::chrono::milliseconds(300)));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testutil::Eventually([&] { return ctrl->ListenPort() == held.Port(); }));
  EXPECT_NE(EchoAt(held.Port()), "");
  testing::CloseConsole(*ctrl);
}

TEST(ConsoleListenerTest, TheWebRootFollowsTheSettingBehindTheLogin) {
  testutil::TempFolder a, b;
  std::ofstream(a.Path("page.txt")) << "from a";
  std::ofstream(b.Path("page.txt")) << "from b";
  auto ctrl = testing::StartConsole(
      "listen-web", ostrel::Sprintf(R"("ratelimit":"0/0","ratelimit-per":"0/0","webrootpath":"%s")",
                                    a.Dir().string()));
  EXPECT_EQ(Curl(ConsoleUrl(*ctrl, "/page.txt")).status, 401);
  EXPECT_EQ(Curl(Creds() + ConsoleUrl(*ctrl, "/page.txt")).body, "from a");
  Reload(*ctrl, ostrel::Sprintf(R"("webrootpath":"%s")", b.Dir().string()));
  EXPECT_EQ(Curl(Creds() + ConsoleUrl(*ctrl, "/page.txt")).body, "from b");
  Reload(*ctrl, R"("webrootpath":"")");
  EXPECT_EQ(Curl(Creds() + ConsoleUrl(*ctrl, "/page.txt")).status, 404);
  (void)ctrl->Close();
}

// The pages a closed console left and its web root answer, behind the credentials of a console
// made after it, not the closed one's; its main pages go and the new console registers its own.
TEST(ConsoleListenerTest, AConsoleMadeAfterAnotherClosedGuardsEveryPageWithItsOwn) {
  testutil::TempFolder web;
  std::ofstream(web.Path("page.txt")) << "web";
  const std::string conf = ostrel::Sprintf(
      R"("ratelimit":"0/0","ratelimit-per":"0/0","webrootpath":"%s")", web.Dir().string());
  auto first = testing::StartConsole("listen-first", conf);
  EXPECT_EQ(Curl(Creds() + ConsoleUrl(*first, "/plug/warning")).status, 200);
  (void)first->Close();
  auto second =
      testing::StartConsole("listen-second", conf, ostrel::SystemClock(), 0, nullptr, "n3w-pw");
  for (std::string_view path : {"/echo", "/plug/warning", "/plug/status/workers",
                                "/plug/status/ostrel/chantask", "/plug/status", "/page.txt"}) {
    EXPECT_EQ(Curl("-u admin:n3w-pw " + ConsoleUrl(*second, path)).status, 200) << path;
    EXPECT_EQ(Curl(Creds() + ConsoleUrl(*second, path)).status, 401) << path;
  }
  Reload(*second, R"("webrootpath":"")");  // the web root would outlive the console
  (void)second->Close();
}

}  // namespace
}  // namespace plg::plgnet
