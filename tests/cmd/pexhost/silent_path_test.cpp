// pexhost relaying from a peer whose path goes silent (every packet dropped both ways, no FIN,
// no reset), for each kind of link the host dials: the link is given up and dialled again within
// 15 s, each dial into the silence ends as soon, and blocks flow to the rover again soon after
// the path returns. Each test runs in a
// network namespace of its own, where the peer listens on 127.0.0.2 and that address's path is
// cut; the blocks reach the peer over 127.0.0.1, which stays up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ostrel/format.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "testutil/private_net.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// Where the peer takes the relay's link; the path to it goes silent.
constexpr char kPeerAddr[] = "127.0.0.2";
// What the host promises for a silent path, and for its return.
constexpr auto kGivenUpWithin = 15s;
constexpr auto kFlowsAgainWithin = 10s;
constexpr int kTcpEstablished = 1;

// A socket of the test connected to 127.0.0.1:port, or -1.
int Dial(int port) {
  return testutil::DialLoopback(port);
}

bool SendAll(int fd, std::string_view bytes) {
  return fd >= 0 && attack::SendAll(fd, bytes);
}

// The peer of one kind of link: it takes the relay's link on kPeerAddr and the test's blocks
// over 127.0.0.1.
class Peer {
 public:
  virtual ~Peer() = default;
  // A program the row needs that this machine lacks; empty when none is.
  virtual std::string Missing() const { return {}; }
  virtual bool Start(const std::filesystem::path& dir) = 0;
  // The port the relay dials on kPeerAddr.
  virtual int Port() const = 0;
  // The relay's "subconf".
  virtual std::string Subconf() const = 0;
  // Hands one block to the peer, for the relay.
  virtual void Feed(const std::string& block) = 0;
};

// mosquitto on every address; blocks published at QoS 0 by a client of the test.
class MqttPeer : public Peer {
 public:
  bool Start(const std::filesystem::path& dir) override {
    const std::string conf = (dir / "mosquitto.conf").string();
    std::ofstream(conf) << "listener " << port_ << "\nallow_anonymous true\nlog_dest stderr\n";
    broker_ = testutil::Process({"mosquitto", "-c", conf}, (dir / "mosquitto.log").string());
    return broker_.Running() && testutil::Eventually([&] { return testutil::PortOpen(port_); });
  }
  int Port() const override { return port_; }
  std::string Subconf() const override {
    return ostrel::Sprintf(R"({"conntype":"mqtt","connstr":"%s:%d","topic":"silent"})", kPeerAddr,
                           port_);
  }
  void Feed(const std::string& block) override {
    if (fd_ < 0) Connect();
    std::string body = std::string("\0\6silent\0", 9) + block;  // topic, no properties
    if (!SendAll(fd_, Packet('\x30', body))) Drop();
  }
  ~MqttPeer() override { Drop(); }

 private:
  // A packet of type `first` with its remaining length.
  static std::string Packet(char first, const std::string& body) {
    std::string p(1, first);
    for (std::size_t n = body.size();;) {
      const auto digit = static_cast<char>(n & 0x7F);
      n >>= 7;
      p.push_back(static_cast<char>(n > 0 ? (digit | 0x80) : digit));
      if (n == 0) break;
    }
    return p + body;
  }
  // MQTT 5, clean start, keep-alive 0, no properties, client id "feeder"; the CONNACK read.
  void Connect() {
    fd_ = Dial(port_);
    const std::string body = std::string("\0\4MQTT\5\2\0\0\0\0\6feeder", 19);
    char connack[5];
    if (!SendAll(fd_, Packet('\x10', body)) ||
        ::recv(fd_, connack, sizeof connack, MSG_WAITALL) != sizeof connack)
      Drop();
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int port_ = testutil::FreePort();
  int fd_ = -1;
  testutil::Process broker_;
};

// redis-server on both addresses; blocks published by a client of the test.
class RedisPeer : public Peer {
 public:
  bool Start(const std::filesystem::path& dir) override {
    server_ = testutil::Process({"redis-server", "--port", std::to_string(port_), "--bind",
                                 std::string("127.0.0.1 ") + kPeerAddr, "--save", "",
                                 "--appendonly", "no", "--dir", dir.string()},
                                (dir / "redis.log").string());
    return server_.Running() && testutil::Eventually([&] { return testutil::PortOpen(port_); });
  }
  int Port() const override { return port_; }
  std::string Subconf() const override {
    return ostrel::Sprintf(R"({"conntype":"redis","connstr":"%s:%d","topic":"silent"})", kPeerAddr,
                           port_);
  }
  void Feed(const std::string& block) override {
    if (fd_ < 0) fd_ = Dial(port_);
    const std::string cmd = ostrel::Sprintf("*3\r\n$7\r\nPUBLISH\r\n$6\r\nsilent\r\n$%d\r\n%s\r\n",
                                            block.size(), block);
    if (!SendAll(fd_, cmd)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    char replies[4096];  // the counts of receivers, not needed
    while (::recv(fd_, replies, sizeof replies, MSG_DONTWAIT) > 0) {
    }
  }
  ~RedisPeer() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int port_ = testutil::FreePort();
  int fd_ = -1;
  testutil::Process server_;
};

// str2str as the caster (it listens on every address), fed over its TCP input.
class NtripPeer : public Peer {
 public:
  std::string Missing() const override {
    return testutil::Str2StrCaster::Available() ? "" : "str2str (rtklib)";
  }
  bool Start(const std::filesystem::path&) override { return caster_.Start(); }
  int Port() const override { return caster_.Port(); }
  std::string Subconf() const override {
    return ostrel::Sprintf(
        R"({"conntype":"ntripclient","connstr":"ntrip://u:p@%s:%d/MP","reconnectMinInterval":"1s"})",
        kPeerAddr, caster_.Port());
  }
  void Feed(const std::string& block) override { (void)caster_.Feed(block); }  // retried next

 private:
  testutil::Str2StrCaster caster_{"u", "p", "MP"};
};

// A TCP source of the test that writes each block to the newest connection of the relay.
class TcpPeer : public Peer {
 public:
  bool Start(const std::filesystem::path&) override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, kPeerAddr, &a.sin_addr);
    return ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::listen(listener_, 16) == 0;
  }
  int Port() const override { return port_; }
  std::string Subconf() const override {
    return ostrel::Sprintf(R"({"conntype":"natstcpclient","addr":"%s:%d"})", kPeerAddr, port_);
  }
  void Feed(const std::string& block) override {
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
    }
    // A block the socket cannot take (its path went silent) is lost, as for any source.
    if (fd_ >= 0) (void)::send(fd_, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ~TcpPeer() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }

 private:
  int port_ = testutil::FreePort();
  int listener_ = -1;
  int fd_ = -1;
};

struct LinkCase {
  const char* name;
  std::unique_ptr<Peer> (*make)();
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

template <class P>
std::unique_ptr<Peer> Make() {
  return std::make_unique<P>();
}

const LinkCase kLinks[] = {
    {"Mqtt", Make<MqttPeer>},
    {"Redis", Make<RedisPeer>},
    {"Ntrip", Make<NtripPeer>},
    {"Tcp", Make<TcpPeer>},
};

// Numbered blocks, each found again in a rover's bytes by its text.
std::string Block(int n) {
  return ostrel::Sprintf("<block %07d>", n);
}

class SilentPathTest : public PexhostTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SilentPathTest, TheLinkIsGivenUpAndDialledAgain) {
  PEX_IN_PRIVATE_NET();
  std::unique_ptr<Peer> peer = GetParam().make();
  if (const std::string missing = peer->Missing(); !missing.empty()) {
    if (testutil::InCi()) FAIL() << missing << " is missing";
    GTEST_SKIP() << missing << " is not installed";
  }
  ASSERT_TRUE(peer->Start(Dir()));
  const int relay_port = FreePort();
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":%s,
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                                            peer->Subconf(), relay_port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(relay_port); }, 60s))
      << proc_->Output();
  Rovers rover(relay_port, 1);
  ASSERT_TRUE(rover.AllDialled());
  int fed = 0;
  // A block every 100 ms until `done` holds, at most `limit`: the peer keeps sending to the
  // relay whatever happens to the path.
  const auto feed_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return testutil::Eventually(
        [&] {
          peer->Feed(Block(++fed));
          std::this_thread::sleep_for(100ms);
          return done();
        },
        limit);
  };
  ASSERT_TRUE(feed_until([&] { return rover.GotSize(0) > 0; }, 60s)) << proc_->Output();

  // The relay's sockets to the peer, links and dials, by their local ports.
  const auto sockets = [&] {
    std::set<int> ports;
    for (const testutil::TcpEntry& e : testutil::TcpSocketsTo(kPeerAddr, peer->Port()))
      ports.insert(e.local_port);
    return ports;
  };
  std::set<int> links;
  for (const testutil::TcpEntry& e : testutil::TcpSocketsTo(kPeerAddr, peer->Port()))
    if (e.state == kTcpEstablished) links.insert(e.local_port);
  ASSERT_FALSE(links.empty());
  testutil::SilentPath path(kPeerAddr);
  ASSERT_EQ(path.Silence(), "");
  auto since = std::chrono::steady_clock::now();
  // Every link the path carried is gone, and a dial the relay had not made before is under way.
  std::set<int> seen = links;
  const auto new_dial = [&] {
    const std::set<int> now = sockets();
    for (const int port : links)
      if (now.contains(port)) return false;
    for (const int port : now) {
      if (!seen.contains(port)) {
        seen.insert(now.begin(), now.end());
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(feed_until(new_dial, 2 * kGivenUpWithin)) << proc_->Output();
  const auto gone = std::chrono::steady_clock::now() - since;
  EXPECT_LT(gone, kGivenUpWithin) << proc_->Output();
  // That dial ends unanswered, and the next follows: a dial into the silence does not wait out
  // the system's two minutes of SYN retries.
  since = std::chrono::steady_clock::now();
  ASSERT_TRUE(feed_until(new_dial, 2 * kGivenUpWithin)) << proc_->Output();
  const auto next = std::chrono::steady_clock::now() - since;
  EXPECT_LT(next, kGivenUpWithin) << proc_->Output();

  ASSERT_EQ(path.Restore(), "");
  const auto back = std::chrono::steady_clock::now();
  const int first_after = fed + 1;
  const auto flows = [&] {
    const std::string got = rover.Got(0);
    for (int n = first_after; n <= fed; ++n)
      if (got.find(Block(n)) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(feed_until(flows, 6 * kFlowsAgainWithin)) << proc_->Output();
  const auto again = std::chrono::steady_clock::now() - back;
  EXPECT_LT(again, kFlowsAgainWithin) << proc_->Output();
  std::printf(
      "%s: given up and dialled again %.1f s after the path went silent, the next dial "
      "%.1f s later, blocks again %.1f s after the path came back\n",
      GetParam().name, std::chrono::duration<double>(gone).count(),
      std::chrono::duration<double>(next).count(), std::chrono::duration<double>(again).count());
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

INSTANTIATE_TEST_SUITE_P(Links, SilentPathTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pexhost::testing
