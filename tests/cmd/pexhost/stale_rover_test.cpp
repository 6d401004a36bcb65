// pexhost relaying a steady 1.5 kB/s stream (TCP source -> cell-pull -> TCP rovers): a rover
// that stops reading is cut within seconds of its stop with the reason in the log, and one
// that pauses for a second and reads on loses nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"
#include "sp/natstcpclient/tcp_peer.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMsg = 150;
constexpr auto kEvery = 100ms;

// Message n: its number in the first 8 bytes, then filler that depends on it.
std::string Message(std::uint64_t n) {
  std::string m(kMsg, '\0');
  std::memcpy(m.data(), &n, sizeof n);
  for (std::size_t i = sizeof n; i < kMsg; ++i)
    m[i] = static_cast<char>((n * 31 + i) & 0xFF);
  return m;
}

// The listener the relay's source connection dials, and the paced stream sent on it.
class PacedSource {
 public:
  ~PacedSource() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return ls_.port(); }
  // Accepts the relay, then sends message 0, 1, ... one every kEvery.
  bool Start(std::chrono::seconds limit) {
    conn_ = ls_.Accept(limit);
    if (!conn_.ok()) return false;
    thread_ = std::thread([this] {
      const auto t0 = Clock::now();
      for (std::uint64_t n = 0; !stop_; ++n) {
        std::this_thread::sleep_until(t0 + n * kEvery);
        if (!attack::SendAll(conn_.fd(), Message(n))) return;
      }
    });
    return true;
  }

 private:
  sp::tcptest::Listener ls_;
  sp::tcptest::Sock conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One rover: what it read, and the local port the relay's log names it by.
struct Rover {
  explicit Rover(int port, int rcvbuf = 0) : fd(attack::Dial(port, rcvbuf)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      local = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Rover() {
    if (fd >= 0) ::close(fd);
  }
  // Reads what has come, waiting up to `limit` for the first bytes; false once the relay
  // closed the connection.
  bool Read(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EAGAIN);
  }
  // Whether what it read is whole messages in order from the first it saw, none missing;
  // where a message ends within what came, the rest counts as its beginning.
  bool Unbroken() const {
    if (got.size() < kMsg) return false;
    // The relay may take a rover on in the middle of a message: find the first whole one.
    for (std::size_t at = 0; at < kMsg; ++at) {
      std::uint64_t n = 0;
      std::memcpy(&n, got.data() + at, sizeof n);
      if (got.compare(at, kMsg, Message(n)) != 0) continue;
      for (std::size_t off = at; off < got.size(); off += kMsg, ++n) {
        const std::string m = Message(n);
        if (got.compare(off, std::min(kMsg, got.size() - off), m, 0,
                        std::min(kMsg, got.size() - off)) != 0)
          return false;
      }
      return true;
    }
    return false;
  }
  int fd;
  std::string local;
  std::string got;
};

class StaleRoverTest : public PexhostTest {
 protected:
  // Made before the fixture picks the console's port, so its listener cannot take that one.
  PacedSource source_;

  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-stale"})");
  }
  // The log lines that name a cut rover.
  std::vector<std::string> Cuts() const {
    std::vector<std::string> out;
    const std::string log = proc_->Output();
    for (std::size_t at = log.find("cut peer"); at != std::string::npos;
         at = log.find("cut peer", at + 1))
      out.push_back(log.substr(at, log.find('\n', at) - at));
    return out;
  }
};

TEST_F(StaleRoverTest, ARoverThatStopsIsCutWithinSecondsAndOneThatPausesLosesNothing) {
  PacedSource& source = source_;
  ASSERT_GT(source.Port(), 0);
  const int relay_port = FreePort();
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                                            source.Port(), relay_port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(source.Start(60s)) << proc_->Output();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const int fd = attack::Dial(relay_port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      60s));
  // What a rover's own kernel holds is beyond the relay's sight (a Linux socket on loopback
  // takes minutes of this stream): the stopping rover keeps a small receive buffer, as
  // embedded receivers do, so its window closes within about two seconds.
  Rover steady(relay_port), pausing(relay_port), stopping(relay_port, 2048);
  for (Rover* r : {&steady, &pausing, &stopping}) {
    ASSERT_GE(r->fd, 0);
    ASSERT_TRUE(testutil::Eventually([&] { return r->Read(100ms) && !r->got.empty(); }, 60s))
        << proc_->Output();
  }
  // The stopping rover reads nothing from here on; the pausing one stops for a second, then
  // reads on with the steady one until the stop has shown.
  const auto stop = Clock::now();
  bool steady_on = true, pausing_on = true;
  std::optional<Clock::duration> cut_after;
  while (Clock::now() - stop < 30s && !cut_after) {
    steady_on = steady_on && steady.Read(20ms);
    const auto since = Clock::now() - stop;
    if (since < 1s || since > 2s) pausing_on = pausing_on && pausing.Read(20ms);
    if (!Cuts().empty()) cut_after = Clock::now() - stop;
  }
  ASSERT_TRUE(cut_after) << "the stopped rover was never cut\n" << proc_->Output();
  const std::vector<std::string> cuts = Cuts();
  ASSERT_EQ(cuts.size(), 1u) << proc_->Output();
  EXPECT_NE(cuts[0].find("(" + stopping.local + ")"), std::string::npos) << cuts[0];
  EXPECT_TRUE(cuts[0].find("): SlowConsumer, ") != std::string::npos ||
              cuts[0].find("): WriteTimeout, ") != std::string::npos)
      << cuts[0];
  EXPECT_LT(*cut_after, 10s) << cuts[0];
  // The others read on for a while: every message in order, nothing lost, nobody else cut.
  for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
    steady_on = steady_on && steady.Read(20ms);
    pausing_on = pausing_on && pausing.Read(20ms);
  }
  EXPECT_TRUE(steady_on && pausing_on) << proc_->Output();
  EXPECT_TRUE(steady.Unbroken());
  EXPECT_TRUE(pausing.Unbroken());
  EXPECT_EQ(Cuts().size(), 1u) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
