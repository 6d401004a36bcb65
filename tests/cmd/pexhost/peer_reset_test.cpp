// pexhost as a process whose Redis peer half-closes and then resets each connection while a
// relay publishes to it: a write to such a connection must fail that connection only, and the
// process and its console live on.
#include <gtest/gtest.h>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// A loopback listener of the test on a port of its own.
class TestListener {
 public:
  TestListener() : fd_(testutil::ListenLoopback(&port_)) {}
  ~TestListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  // An accepted connection, or -1 when none came within `limit`.
  int Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int port_ = 0;  // before fd_, which sets it
  int fd_ = -1;
};

// A Redis server that accepts the client's AUTH and at once half-closes the connection and
// resets it: the client's next command is a write to a connection its peer has shut and
// reset, before it has read anything that would tell it so.
class ResettingRedis : public attack::Looper {
 public:
  ResettingRedis() {
    Start([this] { Step(); });
  }
  ~ResettingRedis() {
    Stop();
    for (const auto& [fd, got] : conns_)
      ::close(fd);
  }
  int Port() const { return listener_.Port(); }
  int Resets() const { return resets_.load(); }

 private:
  void Step() {
    if (const int fd = listener_.Accept(10ms); fd >= 0) conns_.emplace_back(fd, std::string());
    for (auto it = conns_.begin(); it != conns_.end();) {
      it = Serve(it->first, it->second) ? it + 1 : conns_.erase(it);
    }
  }

  // False once the connection is gone.
  bool Serve(int fd, std::string& got) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n > 0 && got.find(kAuth) == std::string::npos) return true;
    if (n > 0) {
      (void)attack::SendAll(fd, "+OK\r\n", 1s);  // a client that went needs no answer
      ::shutdown(fd, SHUT_WR);
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      resets_.fetch_add(1);
    }
    ::close(fd);
    return false;
  }

  static constexpr std::string_view kAuth = "$4\r\nAUTH\r\n$8\r\npw-redis\r\n";
  TestListener listener_;
  std::vector<std::pair<int, std::string>> conns_;  // the loop's own: socket, bytes read
  std::atomic<int> resets_{0};
};

// Sends to a connection for as long as it takes the bytes, until stopped.
class Feeder : public attack::Looper {
 public:
  explicit Feeder(int fd) {
    Start([fd, block = std::string(256 << 10, 'x')] { (void)attack::SendAll(fd, block, 1s); });
  }
  ~Feeder() { Stop(); }
};

class PeerResetTest : public PexhostTest {};

TEST_F(PeerResetTest, ARedisPeerThatResetsCostsOnlyItsConnection) {
  constexpr int kResets = 3;
  TestListener source;
  ResettingRedis redis;
  ASSERT_GT(source.Port(), 0);
  ASSERT_GT(redis.Port(), 0);
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-reset"})");
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{"conntype":"redis","connstr":"127.0.0.1:%d","pass":"pw-redis",
                    "topic":"relay-out"}}}])",
                                            source.Port(), redis.Port()));
  Start({"-configfile", "appconf.json"});
  const int feed = source.Accept(60s);
  ASSERT_GE(feed, 0) << proc_->Output();

  // The relay's stream, for as long as the peer resets the connections it opens.
  Feeder feeder(feed);
  int exit_code = -1;
  const bool reset = testutil::Eventually(
      [&] {
        exit_code = proc_->WaitExit(0s);
        return exit_code != -1 || redis.Resets() >= kResets;
      },
      120s);
  feeder.Stop();
  ::close(feed);
  ASSERT_EQ(exit_code, -1) << "the process ended (128 + signal):\n" << proc_->Output();
  EXPECT_TRUE(reset) << redis.Resets() << " resets";
  EXPECT_EQ(Curl("-u admin:pw-reset " + Url("/plug/status")).status, 200);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
