// The TCP client with real sockets: connecting once an address is set, receiving and
// writing, the first disconnect reason, redialling a lost link at once only when it lived
// long enough, writing while disconnected, stopping, and the hardware address text.
#include "goutils/dnet/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "testutil/threads.h"

namespace goutils::dnet {
namespace {

using testutil::Eventually;

// A listening socket of the test.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

ostrel::ManualClock& Clock() {
  static auto* clock = new ostrel::ManualClock();
  return *clock;
}

struct Events {
  std::mutex mu;
  std::string received;
  std::atomic<int> connected{0}, disconnected{0}, failed{0};
};

std::shared_ptr<TcpClt> NewClient(const std::shared_ptr<Events>& ev) {
  auto c = NewTcpClt(Clock());
  c->RetryDelay = std::chrono::hours(1);
  c->AfterConnected = [ev](TcpClt&) { ev->connected++; };
  c->AfterDisconnected = [ev](TcpClt&) { ev->disconnected++; };
  c->ConnectedFail = [ev](TcpClt&, const ostrel::Error&) { ev->failed++; };
  c->AfterRecvBuf = [ev](TcpClt& self, const ostrel::Bytes& b) {
    {
      std::lock_guard lock(ev->mu);
      ev->received += b.view();
    }
    (void)self.Write(b);  // echo
  };
  return c;
}

TEST(TcpClt, ConnectsReceivesWritesAndKeepsTheFirstReason) {
  Listener l;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev);
  c->RetryDelay = std::chrono::milliseconds(20);
  c->Start();
  c->Start();
  EXPECT_EQ(ostrel::ErrText(c->Write("x").err), "connection is not connected");
  EXPECT_EQ(c->Write("x").value, -1);
  EXPECT_TRUE(c->SetAddress(l.Addr()));
  EXPECT_FALSE(c->SetAddress(l.Addr()));
  int peer = l.Accept();
  ASSERT_TRUE(Eventually([&] { return c->Connected() && ev->connected.load() == 1; }));
  ASSERT_EQ(::write(peer, "ping", 4), 4);
  char buf[8];
  ASSERT_EQ(::read(peer, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_FALSE(c->CheckRecvTimeOut(10 * ostrel::kSecond));
  c->RequestDisconnect("x");
  ASSERT_TRUE(Eventually([&] { return ev->disconnected.load() == 1; }));
  EXPECT_EQ(c->DisReason(), "x");
  EXPECT_FALSE(c->Connected());
  ::close(peer);
  c->Stop();
  EXPECT_FALSE(c->Active());
}

TEST(TcpClt, LostLinksAreRedialledAtOnceOnlyWhenTheyLived) {
  Listener l;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev);
  c->SetAddress(l.Addr());
  c->Start();
  int first = l.Accept();
  ASSERT_TRUE(Eventually([&] { return ev->connected.load() == 1; }));
  // A link that lived past the retry delay comes back at once.
  Clock().Advance(std::chrono::hours(2));
  ::close(first);
  int second = l.Accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(
      Eventually([&] { return ev->connected.load() == 2 && ev->disconnected.load() == 1; }));
  // One that is closed at once waits the (hour-long) delay: Stop finds no new dial.
  ::close(second);
  ASSERT_TRUE(Eventually([&] { return ev->disconnected.load() == 2; }));
  c->Stop();
  EXPECT_EQ(ev->connected.load(), 2);
  EXPECT_EQ(c->DisReason(), "EOF");
}

TEST(TcpClt, StopsWhileWaitingAndNeverStarted) {
  auto ev = std::make_shared<Events>();
  auto idle = NewClient(ev);
  idle->Stop();
  idle->SetAddress("127.0.0.1:1");
  idle->Start();
  ASSERT_TRUE(Eventually([&] { return ev->failed.load() == 1; }));
  idle->Stop();
  EXPECT_FALSE(idle->Active());
}

// Reads until the peer closes or `n` bytes came.
std::string ReadAll(int fd, std::size_t n) {
  std::string out;
  char buf[1 << 16];
  while (out.size() < n) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

TEST(TcpClt, BlocksOfTwoWritersNeverInterleave) {
  Listener l;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev);
  c->SetAddress(l.Addr());
  c->Start();
  const int peer = l.Accept();
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  constexpr std::size_t kBlock = 4 << 20;
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (char fill : {'a', 'b'}) {
    writers.emplace_back([&, fill] {
      const std::string block(kBlock, fill);
      for (int i = 0; i < 3; ++i)
        if (c->Write(block).value == static_cast<std::int64_t>(kBlock)) ++ok;
    });
  }
  const std::string got = ReadAll(peer, 6 * kBlock);
  for (auto& w : writers)
    w.join();
  EXPECT_EQ(ok.load(), 6);
  ASSERT_EQ(got.size(), 6 * kBlock);
  // Six whole blocks: the filler changes only at block boundaries.
  for (std::size_t i = 1; i < got.size(); ++i)
    ASSERT_TRUE(got[i] == got[i - 1] || i % kBlock == 0) << "interleaved at byte " << i;
  ::close(peer);
  c->Stop();
}

TEST(TcpClt, AWriteWaitsNoLongerThanItsTimeOutAndTheQueueIsBounded) {
  Listener l;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev);
  c->RetryDelay = std::chrono::milliseconds(20);
  c->WriteTimeout = std::chrono::milliseconds(200);
  c->MaxWriteQueue = 64 << 20;
  c->SetAddress(l.Addr());
  c->Start();
  const int peer = l.Accept();  // never reads
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  // More than the socket buffers of both ends hold.
  const std::string big(48 << 20, 'x');
  auto [n, err] = c->Write(big);
  EXPECT_EQ(ostrel::ErrText(err), "i/o timeout");
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(Eventually([&] { return ev->disconnected.load() == 1; }));
  EXPECT_EQ(c->DisReason(), "i/o timeout");
  ::close(peer);

  // A write that fills the queue exactly is taken; past its bound the queue refuses the
  // write and disconnects.
  const int again = l.Accept();
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  c->MaxWriteQueue = 1024;
  EXPECT_EQ(c->PostWrite(std::string(1024, 'z')), nullptr);
  EXPECT_EQ(ReadAll(again, 1024), std::string(1024, 'z'));
  EXPECT_EQ(ostrel::ErrText(c->PostWrite(std::string(1025, 'y'))), "write queue is full");
  ASSERT_TRUE(Eventually([&] { return ev->disconnected.load() == 2; }));
  EXPECT_EQ(c->DisReason(), "write queue is full");
  ::close(again);
  c->Stop();
}

TEST(GetFirstMac, IsEmptyOrColonSeparatedPairs) {
  std::string mac = GetFirstMacAsStringEx();
  if (mac.empty()) return;
  ASSERT_GE(mac.size(), 17u) << mac;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(mac[i], ':') << mac;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(mac[i])) && !std::isupper(mac[i]))
          << mac;
    }
  }
}

}  // namespace
}  // namespace goutils::dnet
