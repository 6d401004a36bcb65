// The raw TCP server's fan-out under load: a thousand peers each get every byte in order while
// others connect and leave, and sessions subscribe and unsubscribe during a full-rate publish.
#include <sys/epoll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sp/natstcpclient/tcp_peer.h"
#include "sp/natstcpserver/sp_tcp_server.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace sp::natstcpserver {
namespace {

using tcptest::Sock;
using namespace std::chrono_literals;

std::uint8_t ScaleByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 13 + i / 509) & 0xFF);
}

// Rovers come from many addresses, as in the field: one holds at most a share of the server.
Sock DialSpread(int port, int i) {
  return Sock(testutil::DialFrom(testutil::LoopbackAddress(i, 16), port));
}

// Peers read by one epoll thread, each checking that its bytes follow the stream in order.
class Readers {
 public:
  Readers(int port, int n) : got_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i)
      socks_.push_back(DialSpread(port, i));
    thread_ = std::thread([this] { Run(); });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
  }
  std::size_t Min() const {
    std::size_t m = SIZE_MAX;
    for (const auto& g : got_)
      m = std::min(m, g.load());
    return m;
  }
  bool Bad() const { return bad_.load(); }

 private:
  void Run() {
    const int ep = ::epoll_create1(0);
    for (std::size_t i = 0; i < socks_.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, socks_[i].fd(), &e);
    }
    std::vector<std::uint8_t> buf(65536);
    std::vector<epoll_event> evs(256);
    while (!stop_) {
      const int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int j = 0; j < k; ++j) {
        const std::size_t i = evs[static_cast<std::size_t>(j)].data.u64;
        const ssize_t n = ::recv(socks_[i].fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0) bad_ = true;  // a stable peer was cut
          continue;
        }
        const std::size_t at = got_[i].load();
        for (std::size_t b = 0; b < static_cast<std::size_t>(n); ++b)
          if (buf[b] != ScaleByte(at + b)) bad_ = true;
        got_[i].store(at + static_cast<std::size_t>(n));
      }
    }
    ::close(ep);
  }

  std::vector<Sock> socks_;
  std::vector<std::atomic<std::size_t>> got_;
  std::atomic<bool> bad_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Server {
  Server() {
    port = tcptest::FreePort();
    obj = std::make_shared<SpTcpServer>("addr=127.0.0.1:" + std::to_string(port));
    // Only the pending limit may cut a peer here, not a busy machine's deadlines.
    obj->CoreOptions().WriteDeadline = 60s;
    obj->CoreOptions().StaleLimit = std::chrono::hours(1);
    EXPECT_EQ(obj->CheckStart(), nullptr);
    EXPECT_TRUE(testutil::Eventually([&] { return !obj->Server()->ListenAddr().empty(); }));
  }
  ~Server() { (void)obj->Close(); }
  // Every peer online and on the fan-out.
  bool Ready(int peers) const {
    return obj->OnlineN() == peers && obj->Router().GetTopicSubCount(kTopicDispAll) == peers;
  }
  int port = 0;
  std::shared_ptr<SpTcpServer> obj;
};

// Publishes `total` stream bytes in pieces of assorted sizes, keeping at most `ahead` bytes
// in front of the slowest reader, and calling `each` after every piece.
void PublishStream(SpTcpServer& obj, const Readers& readers, std::size_t total, std::size_t ahead,
                   const std::function<void()>& each = nullptr) {
  std::vector<std::uint8_t> piece;
  for (std::size_t sent = 0, i = 0; sent < total; ++i) {
    ASSERT_TRUE(testutil::Eventually([&] { return sent - readers.Min() < ahead; }, 60s));
    piece.resize(std::min<std::size_t>(1 + (i * 389) % 3000, total - sent));
    for (std::size_t b = 0; b < piece.size(); ++b)
      piece[b] = ScaleByte(sent + b);
    EXPECT_GE(obj.Pub("", 0, {ostrel::Value(ostrel::Bytes::Copy(piece))}), 1);
    sent += piece.size();
    if (each) each();
  }
}

TEST(SpTcpServerScale, EveryOneOfAThousandPeersGetsEveryByteInOrderWhileOthersComeAndGo) {
  constexpr int kPeers = 1000;
  constexpr int kChurn = 200;
  constexpr std::size_t kTotal = 256 << 10;
  Server s;
  Readers readers(s.port, kPeers);
  ASSERT_TRUE(testutil::Eventually([&] { return s.Ready(kPeers); }, 120s));
  // Every so many pieces the passing peers of the last round leave and as many others come.
  std::vector<Sock> passing;
  int piece = 0, rounds = 0;
  PublishStream(*s.obj, readers, kTotal, 128 << 10, [&] {
    if (++piece % 40 != 0) return;
    passing.clear();
    for (int i = 0; i < kChurn; ++i)
      passing.push_back(DialSpread(s.port, i));
    rounds++;
  });
  passing.clear();
  EXPECT_GE(rounds, 4);
  EXPECT_TRUE(testutil::Eventually([&] { return readers.Min() == kTotal; }, 60s));
  EXPECT_FALSE(readers.Bad()) << "a peer got bytes out of order, or was cut";
  EXPECT_TRUE(testutil::Eventually([&] { return s.Ready(kPeers); }, 60s))
      << "online " << s.obj->OnlineN();
}

TEST(SpTcpServerScale, SessionsSubscribeAndLeaveDuringAFullRatePublish) {
  constexpr int kPeers = 20;
  constexpr std::size_t kTotal = 4 << 20;
  Server s;
  Readers readers(s.port, kPeers);
  ASSERT_TRUE(testutil::Eventually([&] { return s.Ready(kPeers); }));
  // A session on the fan-out from first to last sees every publication, in order.
  std::mutex mu;
  std::size_t seen = 0;
  bool in_order = true;
  s.obj->Sub("steady", kTopicDispAll,
             [&](std::string_view, std::string_view, const ostrel::Args& a) {
               const ostrel::Bytes b = a.front().AsBytes();
               std::lock_guard lock(mu);
               for (std::size_t i = 0; i < b.size(); ++i)
                 if (b.data()[i] != ScaleByte(seen + i)) in_order = false;
               seen += b.size();
               return true;
             });
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread subs([&] {
    for (int i = 0; !stop; i = (i + 1) % 100) {
      const std::string id = "passing-" + std::to_string(i);
      s.obj->Sub(id, kTopicDispAll, [](auto, auto, const auto&) { return true; });
      s.obj->Sub(id, "DATA", [](auto, auto, const auto&) { return true; });
      EXPECT_TRUE(s.obj->Unsub(id, kTopicDispAll));
      EXPECT_TRUE(s.obj->Unsub(id, "DATA"));
      changes++;
    }
  });
  PublishStream(*s.obj, readers, kTotal, 256 << 10);
  ASSERT_TRUE(testutil::Eventually([&] { return changes.load() > 0; }, 60s));
  stop = true;
  subs.join();
  EXPECT_TRUE(testutil::Eventually([&] { return readers.Min() == kTotal; }, 60s));
  EXPECT_FALSE(readers.Bad()) << "a peer got bytes out of order, or was cut";
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, kTotal);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace sp::natstcpserver
