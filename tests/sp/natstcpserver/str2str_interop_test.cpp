// RTKLIB's str2str as an independent peer: it takes an RTCM 3 stream from the raw TCP client
// object and reads one from the raw TCP server object, writing both to files compared here.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sp/mqttv5/recorder.h"
#include "sp/natstcpclient/sp_tcp_client.h"
#include "sp/natstcpclient/tcp_peer.h"
#include "sp/natstcpserver/sp_tcp_server.h"
#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

extern char** environ;

namespace sp::natstcpserver {
namespace {

using namespace std::chrono_literals;

// One str2str process, stopped (SIGINT) and reaped with the object.
class Str2Str {
 public:
  explicit Str2Str(std::vector<std::string> args) {
    args.insert(args.begin(), "str2str");
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "str2str", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Str2Str() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ > 0; }
  // False once it has ended (it does when it cannot listen).
  bool Alive() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

bool HaveStr2Str() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (std::filesystem::exists(std::string(dir) + "/str2str")) return true;
  return false;
}

#define PEX_STR2STR_OR_SKIP()                                                 \
  do {                                                                        \
    if (!HaveStr2Str()) {                                                     \
      const char* ci = std::getenv("CI");                                     \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "no str2str"; \
      GTEST_SKIP() << "str2str (Debian package rtklib) is not installed";     \
    }                                                                         \
  } while (0)

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Publishes the stream in pieces of assorted sizes; `pace` runs before each piece.
void PubPieces(ostrel::subpub::IPub& pub, const std::string& stream,
               const std::function<void()>& pace = nullptr) {
  for (std::size_t off = 0, i = 0; off < stream.size(); ++i) {
    if (pace) pace();
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t n = std::min<std::size_t>(1 + (i * 397) % 3000, stream.size() - off);
    ASSERT_GE(
        pub.Pub("", 0,
                {ostrel::Value(ostrel::Bytes::Copy(std::string_view(stream).substr(off, n)))}),
        1);
    off += n;
  }
}

TEST(Str2StrInterop, RawClientFeedsStr2StrListening) {
  PEX_STR2STR_OR_SKIP();
  testutil::TempFolder dir;
  const std::string out = dir.Path("from_client.rtcm3");
  // The client dials only once str2str listens, so no dial meets the port unbound (a loopback
  // dial there may even connect to itself and hold it). A str2str that found the port taken
  // since it was free ends: it starts again on another.
  int port = 0;
  std::optional<Str2Str> peer;
  for (int attempt = 0; attempt < 3 && !peer; ++attempt) {
    port = tcptest::FreePort();
    peer.emplace(std::vector<std::string>{"-in", "tcpsvr://:" + std::to_string(port), "-out",
                                          "file://" + out});
    ASSERT_TRUE(peer->ok());
    ASSERT_TRUE(
        testutil::Eventually([&] { return testutil::PortOpen(port) || !peer->Alive(); }, 60s));
    if (!peer->Alive()) peer.reset();
  }
  ASSERT_TRUE(peer) << "str2str could not listen";
  auto obj = std::make_shared<natstcpclient::SpTcpClient>("addr=127.0.0.1:" + std::to_string(port));
  auto rec = std::make_shared<testservers::Recorder>();
  obj->Sub("t", "evt/notify",
           [rec, fn = rec->Fn()](auto id, auto topic, const auto& a) { return fn(id, topic, a); });
  ASSERT_EQ(obj->CheckStart(), nullptr);
  ASSERT_TRUE(rec->WaitPrefix("evt/notify:2|"));
  const std::string stream = tcptest::RtcmStream(3000);
  PubPieces(*obj, stream);
  EXPECT_TRUE(testutil::Eventually([&] { return FileText(out).size() >= stream.size(); }, 60s));
  EXPECT_TRUE(FileText(out) == stream) << "str2str wrote other bytes than were sent";
  ASSERT_EQ(obj->Close(), nullptr);
}

TEST(Str2StrInterop, Str2StrDialsTheRawServerAndReceivesItsStream) {
  PEX_STR2STR_OR_SKIP();
  testutil::TempFolder dir;
  const int port = tcptest::FreePort();
  const std::string out = dir.Path("from_server.rtcm3");
  auto obj = std::make_shared<SpTcpServer>("addr=127.0.0.1:" + std::to_string(port));
  auto rec = std::make_shared<testservers::Recorder>();
  obj->Sub("t", "evt/notify",
           [rec, fn = rec->Fn()](auto id, auto topic, const auto& a) { return fn(id, topic, a); });
  ASSERT_EQ(obj->CheckStart(), nullptr);
  Str2Str peer({"-in", "tcpcli://127.0.0.1:" + std::to_string(port), "-out", "file://" + out});
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(rec->WaitPrefix("evt/notify:2|1|127.0.0.1:", 1));
  const std::string stream = tcptest::RtcmStream(3000);
  // The stream is longer than the peer's pending limit: a source that keeps ahead of a slow
  // str2str by more than that is rightly cut, so this one waits while 128 KiB are pending.
  PubPieces(*obj, stream, [&] {
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          std::int64_t pending = 0;
          obj->Server()->RangeClients([&](Client& c) { pending = c.Pending(); });
          return pending < 128 * 1024;
        },
        60s));
  });
  EXPECT_TRUE(testutil::Eventually([&] { return FileText(out).size() >= stream.size(); }, 60s));
  EXPECT_TRUE(FileText(out) == stream) << "str2str wrote other bytes than were sent";
  ASSERT_EQ(obj->Close(), nullptr);
}

}  // namespace
}  // namespace sp::natstcpserver
