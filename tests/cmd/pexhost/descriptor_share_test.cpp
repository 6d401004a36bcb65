// pexhost at a limit of 1024 descriptors while one address opens 1,100 idle connections to a
// rover port and as many to the console: past its share it takes only what leaves the
// descriptors plenty, then nothing more, so the administrator is answered and a new rover gets
// the stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "sp/natstcpclient/tcp_peer.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kLimit = 1024;
constexpr int kIdle = 1100;
// An address's share of a listener at that limit (an eighth): a floor, not a ceiling.
constexpr int kShare = kLimit / 8;
// Where descriptors run short: twice the reserve (a sixteenth) below the limit.
constexpr int kPressure = kLimit - 2 * kLimit / 16;

// Sockets of the attacker, closed with the object.
class IdlePeers {
 public:
  IdlePeers(int port, int n, const std::string& from) {
    for (int i = 0; i < n; ++i) {
      const int fd = attack::Dial(port, 0, from);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~IdlePeers() {
    for (int fd : fds_)
      ::close(fd);
  }
  int Dialled() const { return static_cast<int>(fds_.size()); }
  // How many the host closed (a reply before the end counts), looked at without waiting.
  int Closed() const {
    int n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++n;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
};

// The descriptors a process has open.
int HostDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(ostrel::Sprintf("/proc/%d/fd", pid), ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

TEST_F(PexhostTest, OneAddressTakesPastItsShareOnlyWhileDescriptorsArePlenty) {
  // The test holds both floods' sockets.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 2 * kIdle + 256) GTEST_SKIP() << "too few descriptors for the test";
  sp::tcptest::Listener source;
  const int rover_port = FreePort();
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-fds"})");
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                                            source.port(), rover_port));
  Start({"-configfile", "appconf.json"});
  // Raised to its hard limit at start, the host now gets 1024 of both.
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(proc_->Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  sp::tcptest::Sock relay = source.Accept(60s);
  ASSERT_TRUE(relay.ok()) << proc_->Output();
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(rover_port); }, 60s));

  IdlePeers on_rovers(rover_port, kIdle, "127.0.0.2");
  IdlePeers on_console(port_, kIdle, "127.0.0.2");
  ASSERT_EQ(on_rovers.Dialled(), kIdle);
  ASSERT_EQ(on_console.Dialled(), kIdle);
  // The floods keep more than the address's share, but no descriptor past the pressure
  // threshold.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        const int kept = 2 * kIdle - on_rovers.Closed() - on_console.Closed();
        return kept > kShare && kept < kPressure;
      },
      60s))
      << on_rovers.Closed() << " and " << on_console.Closed() << " closed; the host has "
      << HostDescriptors(proc_->Pid()) << " descriptors open";

  const Reply status = Curl("--max-time 20 -u admin:pw-fds " + Url("/plug/status"));
  EXPECT_EQ(status.status, 200) << proc_->Output();
  sp::tcptest::Sock rover(attack::Dial(rover_port, 0, "127.0.0.3"));
  ASSERT_TRUE(rover.ok());
  const std::string frame = CounterFrame(1);
  // Sent until the new rover is on the fan-out.
  std::string got;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        if (!relay.Send(frame)) return false;
        got += rover.Read(frame.size(), 100ms);
        return got.size() >= frame.size();
      },
      60s));
  EXPECT_EQ(got.substr(0, frame.size()), frame);
  EXPECT_TRUE(proc_->OutputHas("connections: a connection refused to 127.0.0.2"))
      << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
