// pexhost with a link whose path goes silent (every packet dropped both ways, no FIN, no reset),
// for each kind of link the host dials, those it reads from and those it writes its output to:
// the link is given up within 8 s and dialled again, a dial into the silence ends as soon,
// and blocks flow again soon after the path returns. Each test runs in a network namespace of
// its own, where the peer listens on 127.0.0.2 and that address's path is cut; the test feeds
// and reads the host over 127.0.0.1, which stays up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/format.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "testutil/private_net.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// Where the peer takes the host's link; the path to it goes silent.
constexpr char kPeerAddr[] = "127.0.0.2";
// What the host promises for a silent path, for a dial into it, and for the path's return.
constexpr auto kGivenUpWithin = 8s;
constexpr auto kDialEndsWithin = 8s;
constexpr int kTcpEstablished = 1;

// A socket of the test connected to 127.0.0.1:port, or -1.
int Dial(int port) {
  return testutil::DialLoopback(port);
}

bool SendAll(int fd, std::string_view bytes) {
  return fd >= 0 && attack::SendAll(fd, bytes);
}

// A non-blocking listener on kPeerAddr:`port`; -1 when it cannot listen there.
int ListenOnPeerAddr(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kPeerAddr, &a.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(fd, 16) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The peer of one kind of link: it takes the host's link on kPeerAddr. The host's plug-ins
// carry the blocks the test feeds from the peer to a rover of the test (a link the host reads
// from) or from a feeder of the test to the peer (a link it writes its output to).
class Peer {
 public:
  virtual ~Peer() = default;
  // A program the row needs that this machine lacks; empty when none is.
  virtual std::string Missing() const { return {}; }
  virtual bool Start(const std::filesystem::path& dir) = 0;
  // The port the host dials on kPeerAddr.
  virtual int Port() const = 0;
  // The host's plug-ins; `port` is the rovers' (a link read from) or the feeder's (an output).
  virtual std::string Plugins(int port) const = 0;
  // Whether the link carries the host's output to the peer.
  virtual bool Output() const { return false; }
  // Hands one block to the peer, for the host (a link read from).
  virtual void Feed(const std::string&) {}
  // Whether the block reached the peer (an output).
  virtual bool Got(const std::string&) const { return false; }
  // Blocks flow again this soon after the path returns: the link's next dial, a second after
  // a failed one for most.
  virtual std::chrono::seconds FlowsAgainWithin() const { return 10s; }
};

// A relay of the link under test, read from, to the test's rovers.
std::string RelayTo(const std::string& subconf, int rover_port) {
  return ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":%s,
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                         subconf, rover_port);
}

// A relay of the test's feeder to the output under test.
std::string RelayFrom(int feed_port, const std::string& pubconf) {
  return ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"},
        "pubconf":%s}}])",
                         feed_port, pubconf);
}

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
  std::string Plugins(int port) const override {
    return RelayTo(ostrel::Sprintf(R"({"conntype":"mqtt","connstr":"%s:%d","topic":"silent"})",
                                   kPeerAddr, port_),
                   port);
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
  std::string Plugins(int port) const override {
    return RelayTo(ostrel::Sprintf(R"({"conntype":"redis","connstr":"%s:%d","topic":"silent"})",
                                   kPeerAddr, port_),
                   port);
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
  std::string Plugins(int port) const override {
    return RelayTo(
        ostrel::Sprintf(
            R"({"conntype":"ntripclient","connstr":"ntrip://u:p@%s:%d/MP","reconnectMinInterval":"1s"})",
            kPeerAddr, caster_.Port()),
        port);
  }
  void Feed(const std::string& block) override { (void)caster_.Feed(block); }  // retried next

 private:
  testutil::Str2StrCaster caster_{"u", "p", "MP"};
};

// A listener of the test on kPeerAddr; Feed writes each block to the newest link the host made.
class TcpPeer : public Peer {
 public:
  bool Start(const std::filesystem::path&) override {
    listener_ = ListenOnPeerAddr(port_);
    return listener_ >= 0;
  }
  int Port() const override { return port_; }
  std::string Plugins(int port) const override {
    return RelayTo(
        ostrel::Sprintf(R"({"conntype":"natstcpclient","addr":"%s:%d"})", kPeerAddr, port_), port);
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

// A server of the test on kPeerAddr taking the host's output: every link the host makes, one
// after another, answered as its protocol wants and read by one thread, which keeps what
// arrives.
class OutputPeer : public Peer {
 public:
  ~OutputPeer() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (const Link& l : links_)
      ::close(l.fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool Start(const std::filesystem::path&) override {
    listener_ = ListenOnPeerAddr(port_);
    if (listener_ < 0) return false;
    reader_ = std::thread([this] { Serve(); });
    return true;
  }
  int Port() const override { return port_; }
  bool Output() const override { return true; }
  bool Got(const std::string& block) const override {
    std::lock_guard lock(mu_);
    return got_.find(block) != std::string::npos;
  }
  // The numbers of the blocks (Block) that arrived whole as `whole(n)` makes them.
  std::set<int> Numbered(const std::function<std::string(int)>& whole) const {
    std::lock_guard lock(mu_);
    std::set<int> found;
    for (std::size_t at = got_.find("[blk"); at != std::string::npos;
         at = got_.find("[blk", at + 1)) {
      const int n = std::atoi(got_.c_str() + at + 4);
      const std::string b = whole(n);
      if (got_.compare(at, b.size(), b) == 0) found.insert(n);
    }
    return found;
  }

 protected:
  // Whether a link starts with a head the peer answers, and the answer.
  virtual bool StartsWithHead() const { return false; }
  virtual std::string Answer(std::string_view) const { return {}; }
  // The data in what arrived, taken from its front (a part frame stays).
  virtual std::string Take(std::string& arrived) const { return std::exchange(arrived, {}); }

 private:
  struct Link {
    int fd;
    bool greeted;
    std::string arrived;
  };

  void Serve() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> ps{{listener_, POLLIN, 0}};
      for (const Link& l : links_)
        ps.push_back({l.fd, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
      for (std::size_t i = 1; i < ps.size(); ++i) {
        if (ps[i].revents == 0) continue;
        Link& l = links_[i - 1];
        const ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;  // an ended link stays quiet until the test ends
        l.arrived.append(buf, static_cast<std::size_t>(n));
        if (!l.greeted) {
          const std::size_t end = l.arrived.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          (void)SendAll(l.fd, Answer(l.arrived.substr(0, end + 4)));
          l.arrived.erase(0, end + 4);
          l.greeted = true;
        }
        const std::string data = Take(l.arrived);
        std::lock_guard lock(mu_);
        got_ += data;
      }
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        links_.push_back({fd, !StartsWithHead(), {}});
    }
  }

  int port_ = testutil::FreePort();
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::vector<Link> links_;  // the reader's
  mutable std::mutex mu_;
  std::string got_;
};

// The relay's TCP output ("natstcpclient" as its pubconf) to a reader of the test.
class TcpOutputPeer : public OutputPeer {
 public:
  std::string Plugins(int port) const override {
    return RelayFrom(
        port, ostrel::Sprintf(R"({"conntype":"natstcpclient","addr":"%s:%d"})", kPeerAddr, Port()));
  }
};

// The relay's upload to a caster ("ntripserver"): the test answers the source's login.
class NtripUploadPeer : public OutputPeer {
 public:
  std::string Plugins(int port) const override {
    return RelayFrom(port,
                     ostrel::Sprintf(R"({"conntype":"ntripserver","connstr":"tcp://pw@%s:%d/MP"})",
                                     kPeerAddr, Port()));
  }

 protected:
  bool StartsWithHead() const override { return true; }
  std::string Answer(std::string_view) const override { return "ICY 200 OK\r\n"; }
};

// A WebSocket the host dials ("net.wsclt.ex"), fed by a TCP server of the host ("net.tcpsvr")
// whose output it is: the test answers the upgrade and unmasks the frames. Each block goes as
// a JSON document whose "__msg" shows its bytes as "Bin(<hexadecimal of the first 12>)".
class WebSocketPeer : public OutputPeer {
 public:
  // The client dials again 10 s after a failed dial.
  std::chrono::seconds FlowsAgainWithin() const override { return 15s; }
  bool Got(const std::string& block) const override {
    std::string hex;
    for (const char c : block)
      hex += ostrel::Sprintf("%02X", static_cast<unsigned char>(c));
    return OutputPeer::Got("Bin(" + hex + ")");
  }
  std::string Plugins(int port) const override {
    return ostrel::Sprintf(R"([
      {"id":"feed","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:%d",
        "output":{"id":"wsclt","topic":"silent"}}},
      {"id":"wsclt","type":"net.wsclt.ex","conf":{"url":"ws://%s:%d/topics"}}])",
                           port, kPeerAddr, Port());
  }

 protected:
  bool StartsWithHead() const override { return true; }
  std::string Answer(std::string_view head) const override {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           WebSocketAcceptKey(head) + "\r\n\r\n";
  }
  std::string Take(std::string& arrived) const override {
    std::string data;
    for (;;) {
      if (arrived.size() < 2) break;
      const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(arrived[i]); };
      std::size_t at = 2;
      std::uint64_t len = b(1) & 0x7F;
      if (len == 126 || len == 127) {
        const std::size_t bytes = len == 126 ? 2 : 8;
        if (arrived.size() < at + bytes) break;
        len = 0;
        for (std::size_t i = 0; i < bytes; ++i)
          len = (len << 8) | b(at + i);
        at += bytes;
      }
      const bool masked = (b(1) & 0x80) != 0;
      const std::size_t key = at;
      at += masked ? 4 : 0;
      if (arrived.size() < at + len) break;
      for (std::size_t i = 0; i < len; ++i)
        data += static_cast<char>(b(at + i) ^ (masked ? b(key + i % 4) : 0));
      arrived.erase(0, at + len);
    }
    return data;
  }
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
    {"Mqtt", Make<MqttPeer>},           {"Redis", Make<RedisPeer>},
    {"Ntrip", Make<NtripPeer>},         {"Tcp", Make<TcpPeer>},
    {"TcpOutput", Make<TcpOutputPeer>}, {"NtripUpload", Make<NtripUploadPeer>},
    {"WebSocket", Make<WebSocketPeer>},
};

// Numbered blocks of 12 bytes, each found again by its text.
std::string Block(int n) {
  return ostrel::Sprintf("[blk%07d]", n);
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
  const int port = FreePort();
  WriteFile("appconf.json", peer->Plugins(port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(port); }, 60s))
      << proc_->Output();
  std::unique_ptr<Rovers> rover;
  int feeder = -1;
  if (peer->Output()) {
    feeder = Dial(port);
    ASSERT_GE(feeder, 0);
  } else {
    rover = std::make_unique<Rovers>(port, 1);
    ASSERT_TRUE(rover->AllDialled());
  }
  int fed = 0;
  // A block every 100 ms until `done` holds, at most `limit`: the test keeps feeding the host
  // whatever happens to the path.
  const auto feed_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return testutil::Eventually(
        [&] {
          const std::string block = Block(++fed);
          if (peer->Output()) {
            EXPECT_TRUE(SendAll(feeder, block));
          } else {
            peer->Feed(block);
          }
          std::this_thread::sleep_for(100ms);
          return done();
        },
        limit);
  };
  // Whether a block fed from the `first` on has come through.
  const auto arrived_from = [&](int first) {
    const std::string got = rover ? rover->Got(0) : std::string();
    for (int n = first; n <= fed; ++n) {
      if (rover ? got.find(Block(n)) != std::string::npos : peer->Got(Block(n))) return true;
    }
    return false;
  };
  ASSERT_TRUE(feed_until([&] { return arrived_from(1); }, 60s)) << proc_->Output();

  // The host's sockets to the peer, links and dials, by their local ports.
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
  const auto silenced = std::chrono::steady_clock::now();
  // Every link the path carried is gone (its socket leaves the table as it is given up).
  const auto links_gone = [&] {
    const std::set<int> now = sockets();
    for (const int port : links)
      if (now.contains(port)) return false;
    return true;
  };
  ASSERT_TRUE(feed_until(links_gone, 4 * kGivenUpWithin)) << proc_->Output();
  const auto gone = std::chrono::steady_clock::now() - silenced;
  EXPECT_LE(gone, kGivenUpWithin) << proc_->Output();
  // The host dials again, and that dial ends unanswered soon: it does not wait out the
  // system's two minutes of SYN retries.
  std::optional<int> dial;
  ASSERT_TRUE(feed_until(
      [&] {
        for (const int port : sockets())
          if (!links.contains(port)) dial = port;
        return dial.has_value();
      },
      4 * kGivenUpWithin))
      << proc_->Output();
  const auto dialled = std::chrono::steady_clock::now();
  ASSERT_TRUE(feed_until([&] { return !sockets().contains(*dial); }, 4 * kDialEndsWithin))
      << proc_->Output();
  const auto dial_lasted = std::chrono::steady_clock::now() - dialled;
  EXPECT_LE(dial_lasted, kDialEndsWithin) << proc_->Output();

  ASSERT_EQ(path.Restore(), "");
  const auto back = std::chrono::steady_clock::now();
  const int first_after = fed + 1;
  ASSERT_TRUE(feed_until([&] { return arrived_from(first_after); }, 6 * peer->FlowsAgainWithin()))
      << proc_->Output();
  const auto again = std::chrono::steady_clock::now() - back;
  EXPECT_LT(again, peer->FlowsAgainWithin()) << proc_->Output();
  std::printf(
      "%s: given up %.1f s after the path went silent, a dial into the silence ended %.1f s "
      "after it was seen, blocks again %.1f s after the path came back\n",
      GetParam().name, std::chrono::duration<double>(gone).count(),
      std::chrono::duration<double>(dial_lasted).count(),
      std::chrono::duration<double>(again).count());
  if (feeder >= 0) ::close(feeder);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

INSTANTIATE_TEST_SUITE_P(Links, SilentPathTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return std::string(info.param.name);
                         });

// An output's link over a path that goes silent while blocks flow: what the kernel held for
// the peer unacknowledged when the link was given up is counted lost, with every other block
// dropped, so that the peer's blocks and the counted ones make up every block fed.
struct OutputCase {
  const char* name;
  std::unique_ptr<OutputPeer> (*make)();
  int per_second;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

template <class P>
std::unique_ptr<OutputPeer> MakeOutput() {
  return std::make_unique<P>();
}

class SilentOutputTest : public PexhostTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(SilentOutputTest, WhatTheKernelHeldUnacknowledgedIsCountedLost) {
  PEX_IN_PRIVATE_NET();
  const OutputCase& row = GetParam();
  std::unique_ptr<OutputPeer> peer = row.make();
  ASSERT_TRUE(peer->Start(Dir()));
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-silent"})");
  const int port = FreePort();
  WriteFile("appconf.json", peer->Plugins(port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(port); }, 60s))
      << proc_->Output();
  const int feeder = Dial(port);
  ASSERT_GE(feeder, 0);
  const auto status = [&] {
    return Curl("-u admin:pw-silent " + Url("/plug/relay/status?type=99&json=1")).body;
  };
  // Blocks of 512 bytes, one send each: the host's TCP server hands on what it reads in 512-byte
  // blocks, so each block is one publication of the relay.
  const auto whole = [](int n) {
    std::string b = Block(n);
    for (std::size_t i = b.size(); i < 512; ++i)
      b.push_back(static_cast<char>('a' + (static_cast<std::size_t>(n) + i) % 26));
    return b;
  };
  std::atomic<int> fed{0};
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    const auto every = std::chrono::microseconds(1'000'000 / row.per_second);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; !stop; ++i) {
      std::this_thread::sleep_until(t0 + i * every);
      if (!SendAll(feeder, whole(i))) return;
      fed = i;
    }
  });
  ASSERT_TRUE(testutil::Eventually([&] { return peer->Numbered(whole).size() >= 20; }, 60s))
      << proc_->Output();
  const int first = *peer->Numbered(whole).begin();
  const std::uint64_t lost_before = CountedLost(status());
  std::set<int> links;
  for (const testutil::TcpEntry& e : testutil::TcpSocketsTo(kPeerAddr, peer->Port()))
    if (e.state == kTcpEstablished) links.insert(e.local_port);
  testutil::SilentPath path(kPeerAddr);
  ASSERT_EQ(path.Silence(), "");
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const testutil::TcpEntry& e : testutil::TcpSocketsTo(kPeerAddr, peer->Port()))
          if (links.contains(e.local_port)) return false;
        return true;
      },
      4 * kGivenUpWithin))
      << proc_->Output();
  ASSERT_EQ(path.Restore(), "");
  const int after = fed + 1;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const std::set<int> got = peer->Numbered(whole);
        return got.lower_bound(after) != got.end();
      },
      6 * peer->FlowsAgainWithin()))
      << proc_->Output();
  stop = true;
  feed.join();
  const int sent = fed - (first - 1);
  const auto received = [&] {
    const std::set<int> got = peer->Numbered(whole);
    return static_cast<std::uint64_t>(std::distance(got.lower_bound(first), got.end()));
  };
  std::uint64_t lost = 0;
  (void)testutil::Eventually(
      [&] {
        lost = CountedLost(status()) - lost_before;
        return received() + lost >= static_cast<std::uint64_t>(sent);
      },
      30s);
  const std::string report = ostrel::Sprintf("%s: sent %d, received %d, counted lost %d", row.name,
                                             sent, received(), lost);
  std::printf("%s\n", report.c_str());
  EXPECT_EQ(received() + lost, static_cast<std::uint64_t>(sent)) << report << "\n" << status();
  // Told with the peer's name as the link ended.
  EXPECT_FALSE(LogLines("dropping blocks for the peer: unacknowledged when the link ended").empty())
      << proc_->Output();
  ::close(feeder);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

const OutputCase kOutputs[] = {
    {"TcpOutput10", MakeOutput<TcpOutputPeer>, 10},
    {"TcpOutput150", MakeOutput<TcpOutputPeer>, 150},
    {"NtripUpload10", MakeOutput<NtripUploadPeer>, 10},
    {"NtripUpload150", MakeOutput<NtripUploadPeer>, 150},
};

INSTANTIATE_TEST_SUITE_P(Outputs, SilentOutputTest, ::testing::ValuesIn(kOutputs),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pexhost::testing
