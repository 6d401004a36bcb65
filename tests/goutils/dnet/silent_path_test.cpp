// The guard of dialled links over a path that drops every packet and against a peer whose
// process stalls while its kernel still answers: links over the first are given up within 15 s,
// idle or written to, and a guarded dial into it fails as soon; links to the second stay.
#include "goutils/dnet/silent_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/guarded_connect.h"
#include "testutil/private_net.h"

namespace goutils::dnet {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The path to it goes silent.
constexpr char kSilentAddr[] = "127.0.0.2";
// Its process never reads what comes.
constexpr char kStalledAddr[] = "127.0.0.3";
// What the guard promises for a silent path.
constexpr auto kGivenUpWithin = 15s;

sockaddr_in At(const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A listener of the test on `addr`: it accepts, and reads nothing.
class Peer {
 public:
  explicit Peer(const char* addr) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = At(addr, 0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    for (int fd : accepted_)
      ::close(fd);
    ::close(listener_);
  }
  int Port() const { return port_; }
  bool Accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd >= 0;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A guarded link to the peer, as the host's dialled links are.
int DialGuarded(const char* addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = At(addr, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      GuardSilentPath(fd) != nullptr) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The error that ends a link (0 while it stands), without waiting.
int LinkError(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err != 0 ? err : EPIPE;  // an end without an error: the peer closed
}

TEST(SilentPath, ADeadPathIsGivenUpAndAStalledPeerKeepsItsLinks) {
  PEX_IN_PRIVATE_NET();
  Peer silent(kSilentAddr), stalled(kStalledAddr);
  ASSERT_NE(silent.Port(), 0);
  ASSERT_NE(stalled.Port(), 0);
  struct Row {
    const char* name;
    Peer* peer;
    const char* addr;
    bool writes;
    bool given_up;
  };
  const Row rows[] = {
      {"an idle link over a path gone silent", &silent, kSilentAddr, false, true},
      {"a link written to over a path gone silent", &silent, kSilentAddr, true, true},
      {"an idle link to a stalled peer", &stalled, kStalledAddr, false, false},
      {"a link written to, to a stalled peer", &stalled, kStalledAddr, true, false},
  };
  // Each row's link, and when and why it ended.
  struct Link {
    int fd = -1;
    std::optional<SteadyClock::duration> ended;
    int err = 0;
  };
  std::vector<Link> links(std::size(rows));
  for (std::size_t i = 0; i < links.size(); ++i) {
    links[i].fd = DialGuarded(rows[i].addr, rows[i].peer->Port());
    ASSERT_GE(links[i].fd, 0) << rows[i].name;
    ASSERT_TRUE(rows[i].peer->Accept()) << rows[i].name;
  }

  testutil::SilentPath path(kSilentAddr);
  ASSERT_EQ(path.Silence(), "");
  const SteadyClock::time_point silenced = SteadyClock::now();
  // A dial into the silence: nobody answers its SYN.
  boost::asio::ip::tcp::socket dial(IoContext());
  auto dialled = std::make_shared<std::promise<boost::system::error_code>>();
  auto dial_end = dialled->get_future();
  boost::asio::ip::tcp::resolver resolver(IoContext());
  AsyncConnectGuarded(dial, resolver.resolve(kSilentAddr, std::to_string(silent.Port())),
                      [dialled](const boost::system::error_code& ec) { dialled->set_value(ec); });

  // The kernel's timers run on the system's clock: only a real wait through the whole bound
  // shows both that the silent links end within it and that the stalled ones outlast it.
  const std::string block(100, 'b');
  while (SteadyClock::now() - silenced < kGivenUpWithin) {
    for (std::size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      if (l.ended) continue;
      if (const int err = LinkError(l.fd); err != 0) {
        l.ended = SteadyClock::now() - silenced;
        l.err = err;
      } else if (rows[i].writes) {
        // A block the socket cannot take now is skipped: the link, not the bytes, is judged.
        (void)::send(l.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Link& l = links[i];
    if (rows[i].given_up) {
      ASSERT_TRUE(l.ended.has_value()) << "still open after " << kGivenUpWithin.count() << " s";
      EXPECT_EQ(l.err, ETIMEDOUT) << std::strerror(l.err);
    } else {
      EXPECT_FALSE(l.ended.has_value())
          << "ended after " << std::chrono::duration<double>(*l.ended).count()
          << " s: " << std::strerror(l.err);
    }
  }
  ASSERT_EQ(dial_end.wait_for(0s), std::future_status::ready)
      << "a dial into the silence still waits after " << kGivenUpWithin.count() << " s";
  EXPECT_EQ(dial_end.get(), boost::asio::error::timed_out);

  // Once the path is back a dial gets through.
  ASSERT_EQ(path.Restore(), "");
  const int again = DialGuarded(kSilentAddr, silent.Port());
  EXPECT_GE(again, 0);
  for (const Link& l : links)
    ::close(l.fd);
  if (again >= 0) ::close(again);
}

}  // namespace
}  // namespace goutils::dnet
