// The guard of dialled links: over a path that drops every packet a link is given up within 8 s,
// idle, written to or waiting on a closed window, and a dial into it fails as soon; a peer whose
// kernel answers keeps its link however long it leaves its window closed, and so does a link
// over a path that came back; the watch forgets every socket that ends.
#include "goutils/dnet/silent_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/guarded_connect.h"
#include "testutil/private_net.h"
#include "testutil/threads.h"

namespace goutils::dnet {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What the guard promises for a silent path, and for a dial into it.
constexpr auto kGivenUpWithin = 8s;
constexpr auto kDialEndsWithin = 8s;
// Linux 6.15's option, which the system's headers may not name yet.
constexpr int kTcpRtoMaxMs = 44;

sockaddr_in At(const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A listener of the test on `addr`: it accepts, and reads what comes (counting it) or nothing.
class Peer {
 public:
  Peer(const char* addr, bool reads) : reads_(reads) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = At(addr, 0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : accepted_)
      ::close(fd);
    ::close(listener_);
  }
  int Port() const { return port_; }
  bool Accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    std::lock_guard lock(mu_);
    accepted_.push_back(fd);
    if (reads_ && !reader_.joinable()) reader_ = std::thread([this] { Read(); });
    return true;
  }
  std::uint64_t Received() const { return received_.load(); }

 private:
  void Read() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> ps;
      {
        std::lock_guard lock(mu_);
        for (int fd : accepted_)
          ps.push_back({fd, POLLIN, 0});
      }
      if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
      for (const pollfd& p : ps) {
        if ((p.revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) received_ += static_cast<std::uint64_t>(n);
      }
    }
  }

  const bool reads_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> accepted_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
};

// A link to the peer, guarded after its connect as some of the host's links are, or not.
int Dial(const char* addr, int port, bool guarded) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = At(addr, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      (guarded && GuardSilentPath(fd) != nullptr)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The error that ended a link, waiting up to `wait` (0 while it stands).
int LinkError(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err != 0 ? err : EPIPE;  // an end without an error: the peer closed
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// Whether this system has the cap on the time between retransmissions.
bool HasRetryCap() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int v = 5000;
  const bool has = ::setsockopt(fd, IPPROTO_TCP, kTcpRtoMaxMs, &v, sizeof v) == 0;
  ::close(fd);
  return has;
}

// The options, read back from a socket guarded before its connect and from one guarded after:
// the time-out on unanswered data bounds the dial only, so that it never ends a window kept
// closed; the watch lifts it once the link is made.
TEST(SilentPath, TheOptionsAreReadBack) {
  Peer peer("127.0.0.1", true);
  ASSERT_NE(peer.Port(), 0);
  const int before = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(GuardSilentPath(before), nullptr);
  const int after = Dial("127.0.0.1", peer.Port(), true);
  ASSERT_GE(after, 0);
  ASSERT_TRUE(peer.Accept());
  struct Row {
    const char* name;
    int level;
    int option;
    int value;
  };
  std::vector<Row> rows = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 5},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 1},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
  };
  if (HasRetryCap()) rows.push_back({"TCP_RTO_MAX_MS", IPPROTO_TCP, kTcpRtoMaxMs, 2000});
  for (const Row& r : rows) {
    EXPECT_EQ(IntOption(before, r.level, r.option), r.value) << r.name << ", guarded before";
    EXPECT_EQ(IntOption(after, r.level, r.option), r.value) << r.name << ", guarded after";
  }
  EXPECT_EQ(IntOption(before, IPPROTO_TCP, TCP_USER_TIMEOUT), 7000) << "before the connect";
  EXPECT_EQ(IntOption(after, IPPROTO_TCP, TCP_USER_TIMEOUT), 0) << "guarded once connected";

  const sockaddr_in a = At("127.0.0.1", peer.Port());
  ASSERT_EQ(::connect(before, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(testutil::Eventually(
      [&] { return IntOption(before, IPPROTO_TCP, TCP_USER_TIMEOUT) == 0; }, 10s))
      << "the dial's time-out still set on the link: "
      << IntOption(before, IPPROTO_TCP, TCP_USER_TIMEOUT);
  ::close(before);
  ::close(after);
}

// The judgement from look to look, on a clock of the test, each look when the last one said the
// verdict could change (at most 500 ms apart): what was sent must wait longer than its round
// trip's answer could take (at least 1 s) while the peer says nothing for the guard's 7 s, and
// the link is given up at that moment, not a look later.
TEST(SilentPathJudge, GivesUpWhatWaitsUnansweredWhileThePeerSaysNothingAtItsTime) {
  using Ms = std::chrono::milliseconds;
  struct Row {
    const char* name;
    int rtt_ms;
    int rtt_var_ms;
    // What the kernel tells at `t` ms: something waits, and since when the peer said nothing.
    std::function<std::pair<bool, int>(int t)> at;
    int dead_at_ms;  // -1: kept through the 30 s looked at
  };
  const Row rows[] = {
      {"data unanswered, the peer silent from the start", 1, 0,
       [](int t) { return std::pair(true, t); }, 7000},
      {"data unanswered, the peer silent since 300 ms before", 1, 0,
       [](int t) { return std::pair(true, t + 300); }, 6700},
      {"data unacknowledged at every look while acknowledgements come", 1, 0,
       [](int) { return std::pair(true, 0); }, -1},
      {"probes of a closed window, each answered between two looks, the peer's last word old", 1, 0,
       [](int t) { return std::pair(false, t); }, -1},
      {"a probe unanswered on a slow path, the peer's last word 20 s old: twice its round trip's "
       "time-out",
       700, 100, [](int t) { return std::pair(true, 20000 + t); }, 2200},
      {"that probe answered after 1.5 s", 700, 100,
       [](int t) { return t < 1500 ? std::pair(true, 20000 + t) : std::pair(false, 0); }, -1},
      {"a link quiet 9 s that has just written, answered after 0.4 s", 1, 0,
       [](int t) { return t < 400 ? std::pair(true, 9000 + t) : std::pair(false, t - 400); }, -1},
      {"what waited is answered at 6 s, something new waits from 6.5 s", 1, 0,
       [](int t) { return std::pair(t < 6000 || t >= 6500, t < 6000 ? t : t - 6000); }, 13000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SilentPathJudge judge;
    const SteadyClock::time_point start{};
    int dead_at = -1;
    for (int t = 0; t <= 30000;) {
      const auto [outstanding, heard] = r.at(t);
      PathSample s;
      s.outstanding = outstanding;
      s.heard = Ms(heard);
      s.rtt = Ms(r.rtt_ms);
      s.rtt_var = Ms(r.rtt_var_ms);
      if (judge.Dead(s, start + Ms(t))) {
        dead_at = t;
        break;
      }
      const auto due = judge.Due(s, start + Ms(t));
      ASSERT_GT(due, SteadyClock::duration::zero());
      t += static_cast<int>(
          std::chrono::ceil<Ms>(std::min<SteadyClock::duration>(due, kSilentPathLook)).count());
    }
    EXPECT_EQ(dead_at, r.dead_at_ms);
  }
}

// Every way a guarded socket ends, the watch lets it go (at its next look): closed by its
// owner idle or with bytes queued, after a reset by its peer, after a refused dial, before any
// dial. (Sockets of earlier tests may still be let go meanwhile: the count only falls.)
TEST(SilentPath, TheWatchForgetsEverySocketThatEnds) {
  Peer stalled("127.0.0.1", false);
  ASSERT_NE(stalled.Port(), 0);
  const std::size_t watched = SilentPathWatched();
  std::vector<int> fds;
  // Idle, and with bytes its peer never reads.
  for (int i = 0; i < 2; ++i) {
    fds.push_back(Dial("127.0.0.1", stalled.Port(), true));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(stalled.Accept());
  }
  const std::string bytes(256 * 1024, 'q');
  (void)::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Reset by its peer: its end closed with a linger of 0.
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = At("127.0.0.1", 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    fds.push_back(Dial("127.0.0.1", ntohs(a.sin_port), true));
    ASSERT_GE(fds.back(), 0);
    const int end = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(end, 0);
    const linger reset{1, 0};
    ::setsockopt(end, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(end);
    ::close(listener);
    EXPECT_EQ(LinkError(fds.back(), 10000ms), ECONNRESET);
  }
  // A refused dial, and a socket guarded that never dials.
  for (int i = 0; i < 2; ++i) {
    fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(GuardSilentPath(fds.back()), nullptr);
  }
  const sockaddr_in closed = At("127.0.0.1", 1);
  EXPECT_NE(::connect(fds[3], reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 0);

  EXPECT_GE(SilentPathWatched(), fds.size());
  for (int fd : fds)
    ::close(fd);
  EXPECT_TRUE(testutil::Eventually([&] { return SilentPathWatched() <= watched; }, 10s))
      << SilentPathWatched() << " held, " << watched << " before";
}

// The number of times in a row the kernel has probed the window of a link without it opening
// (each probe waiting twice as long as the one before, unless capped).
int WindowProbeBackoff(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_probes == 0 ? info.tcpi_backoff : -1;  // -1 while a probe waits
}

// Links over paths that go silent and to peers that stall, side by side, each on an address of
// its own (its path cut or kept apart): the kernel's timers run on the system's clock, so only a
// real wait shows both that the dead links end within the bound and that the live ones outlast
// the old guard, which ended a window kept closed 7 s.
TEST(SilentPath, ADeadPathIsGivenUpAndALivePeerKeepsItsLink) {
  PEX_IN_PRIVATE_NET();
  // Silenced at the start and kept silent.
  constexpr char kSilent[] = "127.0.0.2";
  // Never silenced: its peer reads nothing.
  constexpr char kStalled[] = "127.0.0.3";
  // Its peer reads nothing; silenced once the window's probes are 12.8 s apart (without the cap
  // on their gap: 5 s with it), just after one was answered.
  constexpr char kStalledThenSilent[] = "127.0.0.4";
  constexpr int kLongGapBackoff = 6;
  // Its peer reads; silenced 2 s at the start, then given back.
  constexpr char kBlinking[] = "127.0.0.5";
  constexpr auto kBlink = 2s;
  // Its peer reads nothing; once its window's probes come at their capped gap, the path drops
  // everything for 1.5 s over the time of one of them.
  constexpr char kProbeLost[] = "127.0.0.6";
  constexpr auto kLoss = 1500ms;
  // Long enough for the stalled link's probes to back off that far, and the bound after.
  constexpr auto kRun = 24s;
  constexpr auto kBackedOffWithin = 15s;

  enum class Writes { kNothing, kSteadily, kPastTheWindow };
  struct Row {
    const char* name;
    const char* addr;
    bool peer_reads;
    Writes writes;
    bool guarded;
    // Given up within kGivenUpWithin of its path's silence, with this error; 0: kept.
    int err;
  };
  const Row rows[] = {
      {"an idle link over a path gone silent", kSilent, true, Writes::kNothing, true, ECONNRESET},
      {"a link written to over a path gone silent", kSilent, true, Writes::kSteadily, true,
       ECONNRESET},
      {"an idle link to a stalled peer", kStalled, false, Writes::kNothing, true, 0},
      {"a link written past its stalled peer's window", kStalled, false, Writes::kPastTheWindow,
       true, 0},
      {"a window kept closed, then its path gone silent", kStalledThenSilent, false,
       Writes::kPastTheWindow, true, ECONNRESET},
      {"a link written to over a path that dropped everything 2 s", kBlinking, true,
       Writes::kSteadily, true, 0},
      {"an unguarded link on a descriptor a guarded one had", kSilent, true, Writes::kSteadily,
       false, 0},
      {"a window kept closed, one of its probes lost", kProbeLost, false, Writes::kPastTheWindow,
       true, 0},
  };
  constexpr std::size_t kLate = 4, kBlinked = 5, kLostProbe = 7;
  std::vector<std::unique_ptr<Peer>> peers;
  struct Link {
    int fd = -1;
    std::optional<SteadyClock::duration> ended;
    int err = 0;
    std::optional<SteadyClock::duration> window_closed;  // the first send that found no room
    std::uint64_t sent = 0;
  };
  std::vector<Link> links(std::size(rows));
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Row& r = rows[i];
    peers.push_back(std::make_unique<Peer>(r.addr, r.peer_reads));
    ASSERT_NE(peers.back()->Port(), 0);
    if (!r.guarded) {
      // A guarded link closed, and its number given to an unguarded one, unknown to the watch.
      const int was = Dial(r.addr, peers.back()->Port(), true);
      ASSERT_GE(was, 0);
      ASSERT_TRUE(peers.back()->Accept());
      const int fd = Dial(r.addr, peers.back()->Port(), false);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::dup3(fd, was, O_CLOEXEC), was);
      ::close(fd);
      links[i].fd = was;
    } else {
      links[i].fd = Dial(r.addr, peers.back()->Port(), true);
    }
    ASSERT_GE(links[i].fd, 0) << r.name;
    ASSERT_TRUE(peers.back()->Accept()) << r.name;
  }

  testutil::SilentPath silent(kSilent), late(kStalledThenSilent), blinking(kBlinking),
      lossy(kProbeLost);
  // The lost probe's row: when its probes were answered, and the loss over the next one's time
  // once their gap stopped doubling (the probes' cap reached).
  std::vector<SteadyClock::time_point> answers;
  std::optional<SteadyClock::time_point> loss_from;
  bool lossy_silent = false;
  bool loss_over = false;
  ASSERT_EQ(silent.Silence(), "");
  ASSERT_EQ(blinking.Silence(), "");
  const SteadyClock::time_point start = SteadyClock::now();
  bool blink_over = false;
  std::optional<SteadyClock::duration> late_silenced;
  std::uint64_t sent_after_blink = 0;
  // A dial into the silence: nobody answers its SYN.
  Peer dial_peer(kSilent, true);
  boost::asio::ip::tcp::socket dial(IoContext());
  auto dialled = std::make_shared<std::promise<boost::system::error_code>>();
  auto dial_end = dialled->get_future();
  std::optional<SteadyClock::duration> dial_took;
  boost::asio::ip::tcp::resolver resolver(IoContext());
  AsyncConnectGuarded(dial, resolver.resolve(kSilent, std::to_string(dial_peer.Port())),
                      [dialled](const boost::system::error_code& ec) { dialled->set_value(ec); });

  const std::string block(100, 'b');
  const std::string chunk(64 * 1024, 'c');
  while (SteadyClock::now() - start < kRun) {
    const SteadyClock::duration now = SteadyClock::now() - start;
    if (!blink_over && now >= kBlink) {
      ASSERT_EQ(blinking.Restore(), "");
      blink_over = true;
    }
    if (!late_silenced && WindowProbeBackoff(links[kLate].fd) >= kLongGapBackoff) {
      ASSERT_EQ(late.Silence(), "");
      late_silenced = now;
    }
    if (!dial_took && dial_end.wait_for(0s) == std::future_status::ready) dial_took = now;
    if (tcp_info info{};
        !loss_from && links[kLostProbe].window_closed && !links[kLostProbe].ended) {
      socklen_t len = sizeof info;
      if (::getsockopt(links[kLostProbe].fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_probes == 0) {
        const auto answered =
            SteadyClock::now() - std::chrono::milliseconds(info.tcpi_last_ack_recv);
        if (answers.empty() || answered - answers.back() > 150ms) answers.push_back(answered);
      }
      // The gaps double until the cap: the first that grew by less came at the cap.
      if (const std::size_t n = answers.size(); n >= 3) {
        const auto gap = answers[n - 1] - answers[n - 2];
        const auto before = answers[n - 2] - answers[n - 3];
        if (gap > 1s && gap * 10 < before * 17) loss_from = answers[n - 1] + gap - kLoss / 2;
      }
    }
    if (loss_from && !loss_over) {
      const auto at = SteadyClock::now();
      if (at >= *loss_from + kLoss) {
        if (lossy_silent) ASSERT_EQ(lossy.Restore(), "");
        loss_over = true;
      } else if (at >= *loss_from && !lossy_silent) {
        ASSERT_EQ(lossy.Silence(), "");
        lossy_silent = true;
      }
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      if (l.ended) continue;
      if (const int err = LinkError(l.fd, 0ms); err != 0) {
        l.ended = SteadyClock::now() - start;
        l.err = err;
        continue;
      }
      if (rows[i].writes == Writes::kNothing) continue;
      // What the socket cannot take now is skipped: the link, not the bytes, is judged. Past
      // the window: until the socket takes no more, which it does once the peer's window
      // closed and our buffer filled.
      const bool fill = rows[i].writes == Writes::kPastTheWindow;
      const std::string& bytes = fill ? chunk : block;
      for (int k = 0; k < (fill ? 256 : 1); ++k) {
        const ssize_t n = ::send(l.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) l.sent += static_cast<std::uint64_t>(n);
        if (n >= 0) continue;
        if (errno == EAGAIN && !l.window_closed) l.window_closed = now;
        break;
      }
    }
    if (blink_over && sent_after_blink == 0) sent_after_blink = links[kBlinked].sent;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(late_silenced.has_value()) << "the closed window's probes never backed off";
  EXPECT_TRUE(loss_over) << "the closed window's probes never came at a steady gap";
  EXPECT_LE(*late_silenced, kBackedOffWithin);
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Link& l = links[i];
    const SteadyClock::duration silenced = i == kLate ? *late_silenced : SteadyClock::duration{};
    if (l.ended) {
      std::printf("%s: ended %.1f s after its path went silent (%s)\n", rows[i].name,
                  std::chrono::duration<double>(*l.ended - silenced).count(), std::strerror(l.err));
    } else {
      std::printf("%s: kept\n", rows[i].name);
    }
    if (rows[i].err != 0) {
      ASSERT_TRUE(l.ended.has_value())
          << "still open after " << std::chrono::duration<double>(kRun).count() << " s";
      EXPECT_LE(*l.ended - silenced, kGivenUpWithin);
      EXPECT_EQ(l.err, rows[i].err) << std::strerror(l.err);
    } else {
      EXPECT_FALSE(l.ended.has_value());
    }
  }
  // The stalled peers' windows closed at the start, long enough for the old guard to end them.
  for (const std::size_t i : {std::size_t{3}, kLate}) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(links[i].window_closed.has_value());
    EXPECT_LT(*links[i].window_closed, 3s);
  }
  // The path that came back carries what is written after it did.
  EXPECT_TRUE(
      testutil::Eventually([&] { return peers[kBlinked]->Received() > sent_after_blink; }, 10s))
      << peers[kBlinked]->Received() << " received, " << sent_after_blink << " sent by the return";
  ASSERT_TRUE(dial_took.has_value()) << "a dial into the silence still waits";
  EXPECT_LE(*dial_took, kDialEndsWithin);
  EXPECT_EQ(dial_end.get(), boost::asio::error::timed_out);

  // Once the path is back a dial gets through.
  ASSERT_EQ(silent.Restore(), "");
  const int again = Dial(kSilent, dial_peer.Port(), true);
  EXPECT_GE(again, 0);
  for (const Link& l : links)
    ::close(l.fd);
  if (again >= 0) ::close(again);
}

}  // namespace
}  // namespace goutils::dnet
