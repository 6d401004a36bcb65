// pexhost relaying a 293 KiB/s stream to a peer that stops reading for a while (a TCP output,
// an NTRIP upload, a dialled WebSocket): the link is kept, every block the host drops for the
// peer is counted on the output's status and logged once as the dropping begins and once with
// its count, and the stream reaches the peer again as soon as it reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/format.h"

#include "attackers.h"
#include "paced_feed.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "testutil/private_net.h"

namespace pexhost::testing {
namespace slow_peer {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stream: 150 blocks of 2,000 bytes a second, 293 KiB/s.
constexpr std::size_t kBlock = 2000;
constexpr auto kEvery = std::chrono::microseconds(1'000'000 / 150);

// The test's end of the relay's output: it takes every connection the relay dials, reads each
// unless paused, and keeps what came with when it came. Its reader calls the protocol's part,
// so each kind stops it in its own destructor.
class Peer {
 public:
  explicit Peer(std::size_t payload) : payload_(payload) {
    ls_ = testutil::ListenLoopback(&port_);
    if (ls_ >= 0) ::fcntl(ls_, F_SETFL, ::fcntl(ls_, F_GETFL) | O_NONBLOCK);
  }
  virtual ~Peer() {
    Stop();
    for (const Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    if (ls_ >= 0) ::close(ls_);
  }
  int Port() const { return port_; }
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Pause(bool paused) { paused_ = paused; }
  // The peer gives its links open now up as a server whose pings went unanswered: it shuts
  // its side of each, and reads nothing more on them.
  void HangUp() { hang_up_ = true; }
  // A link the relay dials replaces the older ones: what their sockets took is read, then
  // they are closed, as a server does with a client that left; what that client's kernel
  // still held for them is lost.
  void ReplaceOldLinks() { replace_ = true; }
  // Reads at most this many bytes a second from each connection (0: as fast as they come), as
  // a peer checking every block of its backlog does. Set before the pause ends.
  void Drain(std::size_t per_second) { drain_ = per_second; }
  // The kernel's receive buffer of each connection, set before Start: a peer that stops then
  // holds this much, and what the host sends past it waits in the host.
  void ReceiveBuffer(int bytes) { ::setsockopt(ls_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // Connections the relay made.
  std::size_t Links() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // The distinct frames received whole, over all connections.
  std::set<std::uint32_t> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::size_t FrameCount() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // The distinct frames from frame `first` on received whole.
  std::uint64_t ReceivedFrom(std::uint32_t first) const {
    std::lock_guard lock(mu_);
    return static_cast<std::uint64_t>(std::distance(frames_.lower_bound(first), frames_.end()));
  }
  // Waits until each of the `sent` frames from `first` on was received or counted dropped
  // (`counted` reads the host's count since the row began); returns the count.
  std::uint64_t SettledDrops(std::uint32_t first, std::uint32_t sent,
                             const std::function<std::uint64_t()>& counted) const {
    std::uint64_t dropped = 0;
    (void)testutil::Eventually(
        [&] {
          dropped = counted();
          return ReceivedFrom(first) + dropped >= sent;
        },
        60s);
    return dropped;
  }
  // When frame n came, if it did.
  std::optional<Clock::time_point> ArrivedAt(std::uint32_t n) const {
    std::lock_guard lock(mu_);
    auto it = arrived_.find(n);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }
  // Bytes that were no frame sent (a torn frame).
  std::size_t Torn() const {
    std::lock_guard lock(mu_);
    return torn_;
  }

 protected:
  struct Conn {
    int fd = -1;
    bool open = true;
    bool greeted = false;
    bool torn = false;  // looking for the next frame
    bool hung_up = false;
    std::string in;
  };
  // The protocol's part: answers what a new connection says first (true once it has), and takes
  // the frames out of `c.in`.
  virtual bool Greet(Conn& c) = 0;
  virtual void Take(Conn& c) = 0;
  // While paused: anything the peer writes without reading.
  virtual void WhilePaused(Conn&) {}

  // Notes a frame read, found by its counter; false (nothing noted) for bytes that are no
  // frame sent: a torn or mixed block.
  bool Frame(std::string_view f) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<std::uint8_t>(f[5 + i]);
    // The head and the filler where blocks would join if one were torn or mixed: cheaper
    // than making the frame again, which held the backlog's reading up under a sanitizer.
    const auto filler = [&](std::size_t i) {
      return static_cast<std::uint8_t>(f[i]) == ((n + i) & 0xFF);
    };
    if (static_cast<std::uint8_t>(f[0]) != 0xD3 || !filler(9) || !filler(f.size() / 2) ||
        !filler(f.size() - 4))
      return false;
    frames_.insert(n);
    arrived_.emplace(n, Clock::now());
    return true;
  }
  std::size_t FrameSize() const { return payload_ + 6; }

 private:
  void Loop() {
    std::vector<char> buf(1 << 16);
    auto last_paused_write = Clock::now();
    auto last_turn = Clock::now();
    while (!stop_) {
      // What each connection may read this turn, at the drain rate. The pause is read first and
      // once: a turn that began paused reads nothing, so none reads at the rate before Drain.
      const bool paused = paused_;
      const std::size_t drain = drain_;
      const auto now = Clock::now();
      const double turn = std::chrono::duration<double>(now - last_turn).count();
      last_turn = now;
      const std::size_t budget =
          drain == 0 ? SIZE_MAX
                     : std::min<std::size_t>(
                           buf.size(), static_cast<std::size_t>(turn * static_cast<double>(drain)));
      for (int fd; (fd = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        std::lock_guard lock(mu_);
        if (replace_) {
          for (Conn& c : conns_) {
            if (!c.open) continue;
            // Only what the socket took: reading opens the window for more of the link.
            int held = 0;
            (void)::ioctl(c.fd, FIONREAD, &held);
            Read(c, buf, static_cast<std::size_t>(std::max(held, 0)));
            if (c.greeted) Take(c);
            ::close(std::exchange(c.fd, -1));
            c.open = false;
          }
        }
        conns_.emplace_back().fd = fd;
      }
      std::vector<pollfd> p{{ls_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (Conn& c : conns_) {
          if (!c.open) continue;
          // A paused peer reads nothing more, but for its login.
          const bool read = !paused || !c.greeted;
          p.push_back({c.fd, static_cast<short>(read ? POLLIN : POLLRDHUP), 0});
        }
      }
      (void)::poll(p.data(), p.size(), 20);
      std::lock_guard lock(mu_);
      if (hang_up_.exchange(false)) {
        for (Conn& c : conns_)
          if (c.open && c.greeted && !std::exchange(c.hung_up, true)) ::shutdown(c.fd, SHUT_WR);
      }
      if (paused && Clock::now() - last_paused_write > 2s) {
        last_paused_write = Clock::now();
        for (Conn& c : conns_)
          if (c.open && c.greeted) WhilePaused(c);
      }
      for (Conn& c : conns_) {
        if (!c.open || ((paused || c.hung_up) && c.greeted)) continue;
        Read(c, buf, budget);
        if (!c.greeted) c.greeted = Greet(c);
        if (c.greeted) Take(c);
      }
    }
  }

  // Reads what the socket holds, `budget` bytes at most (SIZE_MAX: no bound).
  void Read(Conn& c, std::vector<char>& buf, std::size_t budget) {
    for (std::size_t left = budget; left > 0;) {
      const ssize_t n = ::recv(c.fd, buf.data(), std::min(buf.size(), left), MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buf.data(), static_cast<std::size_t>(n));
        if (left != SIZE_MAX) left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.open = false;
      break;
    }
  }

  std::size_t payload_;
  int ls_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> drain_{0};
  std::atomic<bool> hang_up_{false};
  std::atomic<bool> replace_{false};
  std::thread thread_;

 protected:
  mutable std::mutex mu_;
  std::vector<Conn> conns_;
  std::set<std::uint32_t> frames_;
  std::map<std::uint32_t, Clock::time_point> arrived_;
  std::size_t torn_ = 0;
};

// A TCP peer: the stream as it comes; after bytes that are no frame (a link that began in the
// middle of a block) it finds the next frame, counting the torn one.
class TcpPeer : public Peer {
 public:
  using Peer::Peer;
  ~TcpPeer() override { Stop(); }

 protected:
  bool Greet(Conn&) override { return true; }
  void Take(Conn& c) override {
    std::size_t at = 0;
    while (at + FrameSize() <= c.in.size()) {
      if (Frame(std::string_view(c.in).substr(at, FrameSize()))) {
        at += FrameSize();
        c.torn = false;
        continue;
      }
      torn_ += !std::exchange(c.torn, true);
      ++at;
    }
    c.in.erase(0, at);
  }
};

// A caster: a SOURCE login answered "ICY 200 OK", then the stream.
class CasterPeer : public TcpPeer {
 public:
  using TcpPeer::TcpPeer;
  ~CasterPeer() override { Stop(); }

 protected:
  bool Greet(Conn& c) override {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    if (!c.in.starts_with("SOURCE ")) {
      c.open = false;
      return false;
    }
    c.in.erase(0, end + 4);
    static constexpr std::string_view kOk = "ICY 200 OK\r\n\r\n";
    (void)::send(c.fd, kOk.data(), kOk.size(), MSG_NOSIGNAL);
    return true;
  }
};

// A WebSocket server: the handshake, then text messages holding the first 12 bytes of each
// block as "Bin(<hex>)"; pings are answered, and while paused it pings the client itself
// every 2 s, as a server that keeps its side alive (unless made `silent`).
class WsPeer : public Peer {
 public:
  explicit WsPeer(std::size_t payload, bool silent = false) : Peer(payload), silent_(silent) {}
  ~WsPeer() override { Stop(); }

 protected:
  bool Greet(Conn& c) override {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = c.in.substr(0, end);
    c.in.erase(0, end + 4);
    static constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
    const std::size_t k = head.find(kKey);
    if (k == std::string::npos) {
      c.open = false;
      return false;
    }
    const std::string key = head.substr(k + kKey.size(), head.find("\r\n", k) - k - kKey.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
    unsigned char accept[64];
    const int n = EVP_EncodeBlock(accept, sha, SHA_DIGEST_LENGTH);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(n)) + "\r\n\r\n";
    (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    return true;
  }
  void Take(Conn& c) override {
    for (;;) {
      const std::string_view in = c.in;
      if (in.size() < 2) return;
      const auto op = static_cast<std::uint8_t>(in[0]) & 0x0F;
      std::uint64_t len = static_cast<std::uint8_t>(in[1]) & 0x7F;
      std::size_t at = 2;
      if (len == 126 || len == 127) {
        const std::size_t width = len == 126 ? 2 : 8;
        if (in.size() < at + width) return;
        len = 0;
        for (std::size_t i = 0; i < width; ++i)
          len = (len << 8) | static_cast<std::uint8_t>(in[at + i]);
        at += width;
      }
      if (in.size() < at + 4 + len) return;
      std::string payload(in.substr(at + 4, len));
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ in[at + i % 4]);
      c.in.erase(0, at + 4 + len);
      if (op == 9) {  // a ping: its pong
        const std::string pong =
            std::string(1, '\x8A') + static_cast<char>(payload.size()) + payload;
        (void)::send(c.fd, pong.data(), pong.size(), MSG_NOSIGNAL);
      } else if (op == 1) {
        Message(payload);
      }
    }
  }
  void WhilePaused(Conn& c) override {
    if (silent_) return;
    static constexpr std::string_view kPing("\x89\x00", 2);
    (void)::send(c.fd, kPing.data(), kPing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

 private:
  bool silent_;
  // {"__topic":"…","__msg":"Bin(<24 hex digits>)"}: the frame whose first bytes these are.
  void Message(const std::string& text) {
    const std::size_t at = text.find("\"Bin(");
    if (at == std::string::npos || text.size() < at + 5 + 24) {
      ++torn_;
      return;
    }
    std::string head;
    for (std::size_t i = 0; i < 12; ++i)
      head.push_back(static_cast<char>(std::stoi(text.substr(at + 5 + 2 * i, 2), nullptr, 16)));
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<std::uint8_t>(head[5 + i]);
    if (CounterFrame(n, FrameSize() - 6).compare(0, 12, head) != 0) {
      ++torn_;
      return;
    }
    frames_.insert(n);
    arrived_.emplace(n, Clock::now());
  }
};

enum class Output { kTcp, kNtrip, kWs };

struct Row {
  const char* name;
  Output output;
  std::chrono::seconds stop;
  // How the output's log names a block dropped for a full queue.
  const char* full;
  // Its full queue drops the oldest blocks waiting: the newest reach the peer.
  bool keeps_newest = false;
  // The peer's reading rate once it reads again (0: as fast as it can); such a peer loses
  // nothing.
  std::size_t drain = 0;
  // The relay reads the stream from a TCP source it dials (else a Redis channel).
  bool tcp_source = false;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// The WebSocket bridge's "drop-n" on its status page (in the page's quoted JSON).
std::uint64_t DropN(const std::string& page) {
  const std::size_t at = page.find("drop-n");
  if (at == std::string::npos) return ~0ull;
  const std::size_t digits = page.find_first_of("0123456789", at);
  return std::strtoull(page.c_str() + digits, nullptr, 10);
}

class SlowPeerTest : public PexhostTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The output's status page.
  std::string Status() {
    return Curl("-u admin:pw-slow " + Url("/plug/relay/status?type=99&json=1")).body;
  }
  // The blocks the output counted dropped: the relays' ",pub-<kind>:<n>", the WebSocket
  // bridge's "drop-n" (in the page's quoted JSON).
  std::uint64_t Dropped() {
    const std::string page = Status();
    return GetParam().output != Output::kWs ? CountedLost(page) : DropN(page);
  }
};

// The peer stops reading for the row's time while the relay sends 293 KiB/s, then reads on.
TEST_P(SlowPeerTest, TheLinkIsKeptAndEveryDropCountedAndLogged) {
  const Row row = GetParam();
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-slow"})");
  // The relay's blocks: Redis messages of 2,000 bytes for the relays, the raw TCP client's
  // reads of 1,024 bytes for the WebSocket bridge (which sends the first 12 bytes of each).
  const std::size_t frame = row.output == Output::kWs ? 1024 : kBlock;
  const auto every = std::chrono::microseconds(1'000'000 * frame / (293 * 1024));
  std::unique_ptr<Peer> peer;
  switch (row.output) {
    case Output::kTcp:
      peer = std::make_unique<TcpPeer>(frame - 6);
      break;
    case Output::kNtrip:
      peer = std::make_unique<CasterPeer>(frame - 6);
      break;
    case Output::kWs:
      peer = std::make_unique<WsPeer>(frame - 6);
      break;
  }
  ASSERT_GT(peer->Port(), 0);
  // A draining peer's kernel holds little of the stop's backlog: the rest waits in the host.
  if (row.drain != 0) peer->ReceiveBuffer(256 << 10);
  std::unique_ptr<PacedFeed> feed;
  TcpPacedFeed* tcp_feed = nullptr;
  if (row.output == Output::kWs || row.tcp_source) {
    auto f = std::make_unique<TcpPacedFeed>(frame);
    tcp_feed = f.get();
    feed = std::move(f);
  }
  if (row.output == Output::kWs) {
    WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"net.wsclt.ex","conf":{"url":"ws://127.0.0.1:%d/feed"}},
      {"id":"src","type":"net.tcpclt.raw","conf":{"remoteaddr":"127.0.0.1:%d","output":"relay"}}])",
                                              peer->Port(), tcp_feed->Port()));
  } else if (row.tcp_source) {
    WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"}}}])",
                                              tcp_feed->Port(), peer->Port()));
  } else {
    std::string redis;
    PEX_SHARED_SERVER_OR_SKIP(redis, "PEX_REDIS_ADDR");
    const std::string channel = "slow/" + std::to_string(::getpid()) + "/" + std::to_string(port_);
    feed = std::make_unique<RedisPacedFeed>(redis, channel, frame);
    const std::string pubconf =
        row.output == Output::kTcp
            ? ostrel::Sprintf(R"({"conntype":"natstcpclient","addr":"127.0.0.1:%d"})", peer->Port())
            : ostrel::Sprintf(
                  R"({"conntype":"ntripserver","connstr":"ntrip://pw@127.0.0.1:%d/MP"})",
                  peer->Port());
    WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"redis","connstr":"%s","topic":"%s"},
        "pubconf":%s}}])",
                                              redis, channel, pubconf));
  }
  peer->Start();
  Start({"-configfile", "appconf.json"});
  if (tcp_feed) {
    ASSERT_TRUE(tcp_feed->Accept(60s)) << proc_->Output();
  }
  // A TCP source's frames reach the output whole only once its link is up.
  if (row.tcp_source) {
    ASSERT_TRUE(testutil::Eventually([&] { return peer->Links() == 1; }, 60s)) << proc_->Output();
  }
  feed->Start(every);
  // The stream flows: what the output dropped before its link was up is left out of the
  // counts, which begin with the first frame the peer got.
  ASSERT_TRUE(testutil::Eventually([&] { return peer->FrameCount() >= 300; }, 60s))
      << proc_->Output() << Status();
  const std::uint32_t first = *peer->Frames().begin();
  const std::uint64_t dropped_before = Dropped();
  // How long a frame takes at rest: the bound of the return is ten times that, or a second.
  Clock::duration quiet{};
  for (const std::uint32_t n : peer->Frames())
    if (auto at = peer->ArrivedAt(n)) quiet = std::max(quiet, *at - feed->SentAt(n));

  peer->Pause(true);
  std::this_thread::sleep_for(row.stop);
  const std::uint32_t resumed_at = feed->Sent();
  const auto resumed = Clock::now();
  peer->Drain(row.drain);
  peer->Pause(false);
  // The first frame sent since that arrives (those right after may meet the queue still full).
  std::uint32_t live = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const std::set<std::uint32_t> got = peer->Frames();
        const auto it = got.upper_bound(resumed_at);
        if (it != got.end()) live = *it;
        return live != 0;
      },
      60s))
      << proc_->Output();
  const auto again = *peer->ArrivedAt(live) - resumed;
  // A second more of the stream, then its end.
  ASSERT_TRUE(testutil::Eventually([&] { return feed->Sent() > resumed_at + 150; }, 60s));
  feed->Stop();
  const std::uint32_t sent = feed->Sent() - (first - 1);
  const auto received = [&] { return peer->ReceivedFrom(first); };
  const std::uint64_t dropped =
      peer->SettledDrops(first, sent, [&] { return Dropped() - dropped_before; });
  // The last frame sent in the stop, read with the backlog.
  const std::optional<Clock::time_point> backlog_read = peer->ArrivedAt(resumed_at);
  const std::string report = ostrel::Sprintf(
      "%s: links %d, sent %d, received %d, counted dropped %d, torn %d, backlog read after %.3f "
      "s, again after %.3f s (quiet %.3f s)",
      row.name, peer->Links(), sent, received(), dropped, peer->Torn(),
      backlog_read ? std::chrono::duration<double>(*backlog_read - resumed).count() : -1.0,
      std::chrono::duration<double>(again).count(), std::chrono::duration<double>(quiet).count());
  std::printf("%s\n", report.c_str());
  EXPECT_EQ(peer->Links(), 1u) << report << "\n" << proc_->Output();
  EXPECT_EQ(peer->Torn(), 0u) << report;
  EXPECT_EQ(received() + dropped, sent) << report << "\n" << Status();
  // Every end of a link is logged with its reason.
  if (row.output == Output::kTcp) {
    EXPECT_EQ(LogLines("]link ended: ").size(), peer->Links() - 1) << proc_->Output();
  }
  if (row.drain != 0) {
    EXPECT_EQ(dropped, 0u) << report;
  } else {
    EXPECT_LT(again, std::max<Clock::duration>(1s, 10 * quiet)) << report;
  }
  if (row.keeps_newest) {
    // The last second of the stop is the newest the queue held: it all arrived.
    const std::set<std::uint32_t> got = peer->Frames();
    std::size_t missing = 0;
    for (std::uint32_t n = resumed_at - 150; n < resumed_at; ++n)
      missing += got.count(n) == 0;
    EXPECT_EQ(missing, 0u) << report;
  }
  // The drops of the stop: told once as they began and once with their count (a burst longer
  // than 10 s is also told again meanwhile, "so far").
  const std::size_t begins = BurstsBegun(std::string("dropping blocks for the peer: ") + row.full);
  const std::vector<std::string> counts = LogLines(
      ostrel::Sprintf("]%d blocks dropped for the peer until it took blocks again", dropped));
  EXPECT_EQ(begins, dropped > 0 ? 1u : 0u) << report << "\n" << proc_->Output();
  EXPECT_EQ(counts.size(), dropped > 0 ? 1u : 0u) << report << "\n" << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// A stop of 30 s outlasts what the kernel's buffers hold at this rate (the window closes about
// 13 s in) and, for the upload, its 4 MiB queue; the bridge's messages are small, so 10 s shows
// what 30 would.
const Row kRows[] = {
    {"Tcp30", Output::kTcp, 30s, "slow consumer"},
    // Peers that check each block of their backlog as they read it, at about 3 MB/s.
    {"Tcp15Drains", Output::kTcp, 15s, "slow consumer", false, 3'000'000, true},
    {"Tcp20Drains", Output::kTcp, 20s, "slow consumer", false, 3'000'000, true},
    {"Tcp30Drains", Output::kTcp, 30s, "slow consumer", false, 3'000'000, true},
    {"Ntrip30", Output::kNtrip, 30s, "write queue full", true},
    {"Ws10", Output::kWs, 10s, "websocket: send queue full", true},
};

INSTANTIATE_TEST_SUITE_P(Outputs, SlowPeerTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// A TCP output's peer that stops reading past the pending limit (10 MiB): its link is cut
// once as a slow consumer, every block it held is counted dropped and logged once with the
// count, and the next link, dialled a second later, carries current data.
class PendingLimitTest : public PexhostTest {};

// What the host may keep over its resident set at rest once the cut queue is gone.
constexpr std::int64_t kKeptAfterCut = 4 << 20;

TEST_F(PendingLimitTest, TheSlowConsumerIsCutOnceAndItsNextLinkCarriesCurrentData) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-slow"})");
  std::string redis;
  PEX_SHARED_SERVER_OR_SKIP(redis, "PEX_REDIS_ADDR");
  TcpPeer peer(kBlock - 6);
  ASSERT_GT(peer.Port(), 0);
  const std::string channel = "limit/" + std::to_string(::getpid()) + "/" + std::to_string(port_);
  RedisPacedFeed feed(redis, channel, kBlock);
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"redis","connstr":"%s","topic":"%s"},
        "pubconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"}}}])",
                                            redis, channel, peer.Port()));
  const auto status = [&] {
    return Curl("-u admin:pw-slow " + Url("/plug/relay/status?type=99&json=1")).body;
  };
  peer.Start();
  Start({"-configfile", "appconf.json"});
  // 1,000 blocks a second: the limit and the kernels' buffers fill in about ten seconds.
  feed.Start(std::chrono::microseconds(1000));
  ASSERT_TRUE(testutil::Eventually([&] { return peer.FrameCount() >= 300; }, 60s))
      << proc_->Output() << status();
  const std::uint32_t first = *peer.Frames().begin();
  const std::uint64_t dropped_before = CountedLost(status());
  const std::int64_t rest = attack::RssBytes(proc_->Pid());

  peer.Pause(true);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return !LogLines("]link ended: SlowConsumer, pending bytes: ").empty(); }, 120s))
      << proc_->Output();
  const std::uint32_t cut_at = feed.Sent();
  const std::int64_t at_cut = attack::RssBytes(proc_->Pid());
  peer.Pause(false);
  ASSERT_TRUE(testutil::Eventually([&] { return peer.Links() == 2; }, 30s)) << proc_->Output();
  ASSERT_TRUE(testutil::Eventually([&] { return feed.Sent() > cut_at + 2000; }, 60s));
  feed.Stop();
  const std::uint32_t sent = feed.Sent() - (first - 1);
  const auto received = [&] { return peer.ReceivedFrom(first); };
  const std::uint64_t dropped =
      peer.SettledDrops(first, sent, [&] { return CountedLost(status()) - dropped_before; });
  // The discarded queue's memory given back: the resident set comes back near its rest.
  const std::int64_t kept = attack::SettledGrowth(proc_->Pid(), rest, kKeptAfterCut, 20s);
  // The frames received: those of the first link, then the second's, which begins after the
  // cut was seen.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const std::uint32_t n : peer.Frames()) {
    if (n < first) continue;
    if (runs.empty() || n != runs.back().second + 1) runs.emplace_back(n, n);
    runs.back().second = n;
  }
  const std::string report = ostrel::Sprintf(
      "links %d, sent %d, received %d, counted dropped %d, torn %d, cut seen after frame %d, "
      "runs received %d (the second from %d), resident %d MiB at rest, %d at the cut, %d after",
      peer.Links(), sent, received(), dropped, peer.Torn(), cut_at, runs.size(),
      runs.size() > 1 ? runs[1].first : 0, rest >> 20, at_cut >> 20, (rest + kept) >> 20);
  std::printf("%s\n", report.c_str());
  EXPECT_EQ(peer.Links(), 2u) << report << "\n" << proc_->Output();
  EXPECT_EQ(LogLines("]link ended: ").size(), 1u) << proc_->Output();
  EXPECT_EQ(received() + dropped, sent) << report << "\n" << status();
  ASSERT_EQ(runs.size(), 2u) << report;
  EXPECT_GT(runs[1].first, cut_at) << report;
  EXPECT_LE(kept, kKeptAfterCut) << report;
  // The queue's blocks, counted and logged once with their count as the link ended.
  EXPECT_EQ(BurstsBegun("dropping blocks for the peer: slow consumer"), 1u) << proc_->Output();
  EXPECT_EQ(LogLines("blocks dropped for the peer until the link ended").size(), 1u)
      << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// A dialled WebSocket whose server stops reading until the link ends, given up by the server
// (its pings unanswered, it shuts its side) or by the bridge's own ping rule (the server
// silent), then reads on the next link: every frame handed to the bridge was received or
// counted dropped, those the bridge's kernel held unacknowledged among them, logged with the
// server's name.
struct WsEndRow {
  const char* name;
  bool server_pings;
};

void PrintTo(const WsEndRow& r, std::ostream* os) {
  *os << r.name;
}

class WsLinkEndTest : public PexhostTest, public ::testing::WithParamInterface<WsEndRow> {};

TEST_P(WsLinkEndTest, WhatTheLinkEndedWithIsCountedExactly) {
  const WsEndRow row = GetParam();
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-slow"})");
  constexpr std::size_t kFrame = 1024;
  WsPeer peer(kFrame - 6, !row.server_pings);
  ASSERT_GT(peer.Port(), 0);
  // The server's window is small: the bridge's kernel holds what the server does not read.
  peer.ReceiveBuffer(16 << 10);
  peer.ReplaceOldLinks();
  TcpPacedFeed feed(kFrame);
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"net.wsclt.ex","conf":{"url":"ws://127.0.0.1:%d/feed"}},
      {"id":"src","type":"net.tcpclt.raw","conf":{"remoteaddr":"127.0.0.1:%d","output":"relay"}}])",
                                            peer.Port(), feed.Port()));
  const auto status = [&] {
    return Curl("-u admin:pw-slow " + Url("/plug/relay/status?type=99&json=1")).body;
  };
  peer.Start();
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(feed.Accept(60s)) << proc_->Output();
  feed.Start(std::chrono::microseconds(1'000'000 * kFrame / (293 * 1024)));
  ASSERT_TRUE(testutil::Eventually([&] { return peer.FrameCount() >= 300; }, 60s))
      << proc_->Output() << status();
  const std::uint32_t first = *peer.Frames().begin();
  const std::uint64_t dropped_before = DropN(status());

  peer.Pause(true);
  // The server gives up once the bridge's kernel holds what it has not acknowledged.
  const auto unacked = [&] {
    std::uint64_t held = 0;
    for (const testutil::TcpEntry& e : testutil::TcpSocketsTo("127.0.0.1", peer.Port()))
      held = std::max(held, e.tx_queue);
    return held;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return unacked() >= (64u << 10); }, 60s))
      << proc_->Output();
  if (row.server_pings) peer.HangUp();
  // The bridge dials again: the server reads what the first link took and closes it.
  ASSERT_TRUE(testutil::Eventually([&] { return peer.Links() == 2; }, 120s)) << proc_->Output();
  const std::uint32_t resumed_at = feed.Sent();
  peer.Pause(false);
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const std::set<std::uint32_t> got = peer.Frames();
        return got.upper_bound(resumed_at + 150) != got.end();
      },
      60s))
      << proc_->Output();
  feed.Stop();
  const std::uint32_t sent = feed.Sent() - (first - 1);
  const auto received = [&] { return peer.ReceivedFrom(first); };
  const std::uint64_t dropped =
      peer.SettledDrops(first, sent, [&] { return DropN(status()) - dropped_before; });
  const std::string report =
      ostrel::Sprintf("%s: links %d, handed %d, received %d, counted dropped %d, torn %d", row.name,
                      peer.Links(), sent, received(), dropped, peer.Torn());
  std::printf("%s\n", report.c_str());
  EXPECT_EQ(received() + dropped, sent) << report << "\n" << status();
  EXPECT_EQ(peer.Torn(), 0u) << report;
  // Told with the server's name as the link ended: with the count of the burst the link's end
  // joined, or as a burst of its own.
  const std::string who = ostrel::Sprintf("[ws://127.0.0.1:%d/feed]", peer.Port());
  EXPECT_FALSE(
      LogLines(who + "dropping blocks for the peer: unacknowledged when the link ended").empty() &&
      LogLines("blocks dropped for the peer until the link ended").empty())
      << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

const WsEndRow kWsEndRows[] = {
    {"ServerPings", true},
    {"ServerSilent", false},
};

INSTANTIATE_TEST_SUITE_P(Links, WsLinkEndTest, ::testing::ValuesIn(kWsEndRows),
                         [](const ::testing::TestParamInfo<WsEndRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace slow_peer
}  // namespace pexhost::testing
