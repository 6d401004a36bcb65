// The TCP server with real sockets: echo through the queue, eviction at the online limit,
// the queue limit, first close reason, status text, idle kicks on a manual clock, a slow peer
// cut while others keep receiving, a failing receive callback, listing and stopping.
#include "goutils/dnet/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/utils/app_hooks.h"
#include "ostrel/panic.h"
#include "testutil/descriptors.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace goutils::dnet {
namespace {

namespace fs = std::filesystem;
using testutil::Eventually;

int Dial(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Whether the peer closed: a read gives end of file (or a reset).
bool PeerClosed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return true;
  }
}

class TcpServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::function<void(TcpServer&)>& setup = nullptr) {
    srv_ = NewTcpServerEx("t", clock_);
    auto st = state_;
    srv_->SetAddress("127.0.0.1:0");
    srv_->OnDisEvent = [st](TcpServerClientConnection& c) {
      std::lock_guard lock(st->mu);
      st->reasons.push_back(c.GetDisReason());
    };
    if (setup) setup(*srv_);
    srv_->Start();
    ASSERT_TRUE(Eventually([&] { return srv_->ListenPort() > 0; }));
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    for (int fd : fds_)
      ::close(fd);
  }
  int Client(int rcvbuf = 0) {
    int fd = Dial(srv_->ListenPort(), rcvbuf);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(state_->mu);
    return state_->reasons;
  }
  std::vector<TcpConnRef> Online() {
    std::vector<TcpConnRef> out;
    srv_->RangeOnlineList([&](TcpServerClientConnection& c) {
      out.push_back(c.shared_from_this());
      return true;
    });
    return out;
  }

  // Connections finish closing after Stop returns, so what their callbacks and the server
  // use must outlive the fixture: the clock is never freed, the state is shared.
  struct State {
    std::mutex mu;
    std::vector<std::string> reasons;
  };
  static ostrel::ManualClock& Clock() {
    static auto* clock = new ostrel::ManualClock();
    return *clock;
  }
  ostrel::ManualClock& clock_ = Clock();
  std::shared_ptr<TcpServer> srv_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(TcpServerTest, EchoesThroughTheQueueAndDeliversExactBlocks) {
  std::vector<std::size_t> sizes;
  StartServer([&](TcpServer& s) {
    s.UseQueueSend = true;
    s.OnRecvBufEvent = [&](TcpServerClientConnection& c, const ostrel::Bytes& b) {
      {
        std::lock_guard lock(mu_);
        sizes.push_back(b.size());
      }
      ASSERT_FALSE(c.Send(b));
    };
  });
  int fd = Client();
  std::string msg = "hello tcp";
  ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  EXPECT_EQ(ReadN(fd, msg.size()), msg);
  std::string big(5000, 'z');
  ASSERT_EQ(::write(fd, big.data(), big.size()), 5000);
  EXPECT_EQ(ReadN(fd, big.size()), big);
  std::lock_guard lock(mu_);
  for (std::size_t n : sizes)
    EXPECT_LE(n, 1024u);
  EXPECT_EQ(sizes.front(), msg.size());
}

// A connection waits for bytes before it reads: what comes after a quiet spell arrives in
// order, and a peer that closes or resets while quiet is seen with the read's reason.
TEST_F(TcpServerTest, BytesAfterAQuietSpellAndACloseWhileQuietAreSeen) {
  struct Case {
    const char* name;
    bool reset;
    const char* reason_end;
  };
  for (const Case& c :
       {Case{"close", false, "处理接受请求时出现了异常: EOF"},
        Case{"reset", true, "处理接受请求时出现了异常: connection reset by peer"}}) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<State>();
    std::string got;
    StartServer([&](TcpServer& s) {
      s.OnRecvBufEvent = [&](TcpServerClientConnection&, const ostrel::Bytes& b) {
        std::lock_guard lock(mu_);
        got.append(reinterpret_cast<const char*>(b.data()), b.size());
      };
    });
    auto Got = [&] {
      std::lock_guard lock(mu_);
      return got;
    };
    int fd = Dial(srv_->ListenPort(), 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ASSERT_TRUE(Eventually([&] { return Got() == "abc"; }));
    ASSERT_EQ(::write(fd, "def", 3), 3);
    ASSERT_TRUE(Eventually([&] { return Got() == "abcdef"; }));
    if (c.reset) {
      linger l{1, 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    ::close(fd);
    ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }));
    EXPECT_TRUE(Reasons()[0].ends_with(c.reason_end)) << Reasons()[0];
    EXPECT_EQ(srv_->GetOnlineCnt(), 0u);
    srv_->Stop();
    srv_.reset();
  }
}

// An address past its share of connections is closed at accept and evicts nobody, even at
// the online limit; other addresses are admitted, and a place given back is taken again.
TEST_F(TcpServerTest, ConnectionsPastAnAddressShareAreClosedAndEvictNobody) {
  StartServer([](TcpServer& s) {
    s.SetMaxOnline(3);
    s.SetMaxConnsPerAddr(2);
  });
  auto client_from = [&](const std::string& source) {
    int fd = testutil::DialFrom(source, srv_->ListenPort());
    fds_.push_back(fd);
    return fd;
  };
  int first = client_from("127.0.0.2");
  client_from("127.0.0.2");
  client_from("127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 3; }));
  int over = client_from("127.0.0.2");
  EXPECT_TRUE(PeerClosed(over));
  EXPECT_EQ(srv_->RefusedConns(), 1u);
  EXPECT_EQ(srv_->GetOnlineCnt(), 3u);
  EXPECT_TRUE(Reasons().empty()) << "nobody was evicted for it";
  ::close(first);
  fds_[0] = -1;
  // The close leaves the online list a moment before it gives its share back.
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 2 && srv_->HeldConns() == 2; }));
  client_from("127.0.0.2");
  EXPECT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 3; }));
  EXPECT_EQ(srv_->RefusedConns(), 1u);
}

TEST_F(TcpServerTest, EvictsTheOldestAtTheOnlineLimit) {
  StartServer([](TcpServer& s) { s.SetMaxOnline(2); });
  int a = Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 1; }));
  clock_.Advance(ostrel::kSecond);
  Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 2; }));
  clock_.Advance(ostrel::kSecond);
  Client();
  EXPECT_TRUE(PeerClosed(a));
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1 && srv_->GetOnlineCnt() == 2; }));
  EXPECT_EQ(Reasons()[0], "新的连接进入, 请求断开先接入的连接");
  // The accept loop goes on.
  Client();
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 2; }));
}

TEST_F(TcpServerTest, QueueLimitRefusesAndCloses) {
  StartServer([](TcpServer& s) { s.UseQueueSend = true; });
  int a = Client();
  Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 2; }));
  auto conns = Online();
  // Nothing is read by the clients, so the queued bytes stay until the kernel takes them.
  ostrel::Error over = conns[0]->PostSendBuffer(std::string(102401, 'x'));
  EXPECT_EQ(ostrel::ErrText(over), "超过最大允许写入大小[102400], 写入失败!");
  EXPECT_TRUE(PeerClosed(a));
  EXPECT_NE(conns[0]->GetDisReason().find("投递发送异常:超过最大允许写入大小[102400]"),
            std::string::npos);
  EXPECT_FALSE(conns[1]->PostSendBuffer(std::string(102400, 'y')));
}

TEST_F(TcpServerTest, FirstCloseReasonWinsAndStatusTexts) {
  StartServer([](TcpServer& s) { s.MonitorFlag = 1; });
  int fd = Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 1; }));
  auto conn = Online()[0];
  std::string in(200, 'r');
  ASSERT_EQ(::write(fd, in.data(), in.size()), 200);
  ASSERT_TRUE(Eventually([&] { return conn->RecvMonitor->CurrSize.load() == 200; }));
  ASSERT_FALSE(conn->DirectlySendBuffer(std::string(1536, 's')).err);
  clock_.Advance(65 * ostrel::kSecond);
  EXPECT_EQ(conn->Status(), "状态:在线, 连接时长:1m5s,sendbytes:1.50 KB , recvbytes:200 B");
  EXPECT_EQ(srv_->GetSendStatus(), "1/1 r:0");
  srv_->DisconnectAll();
  conn->RequestDisconnect("later");
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }));
  EXPECT_EQ(Reasons()[0], "主动请求断线(DisconnectAll)");
  EXPECT_EQ(conn->Status().substr(0, conn->Status().find(',')),
            "状态:离线(主动请求断线(DisconnectAll))");
  EXPECT_EQ(ostrel::ErrText(conn->DirectlySendBuffer("x").err), "连接已经关闭");
}

TEST_F(TcpServerTest, IdleConnectionsAreKickedByTheCheck) {
  StartServer();
  EXPECT_TRUE(srv_->ConfigKickTimeOut(60));
  EXPECT_EQ(srv_->CheckTimeoutIntervalSeconds(), 30);
  EXPECT_FALSE(srv_->ConfigKickTimeOut(60));
  EXPECT_TRUE(srv_->ConfigKickTimeOut(600));
  EXPECT_EQ(srv_->CheckTimeoutIntervalSeconds(), 30);
  EXPECT_TRUE(srv_->ConfigKickTimeOut(60));
  int quiet = Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 1; }));
  clock_.Advance(60 * ostrel::kSecond);
  srv_->CheckIdleConnections();
  EXPECT_EQ(srv_->GetOnlineCnt(), 1u);
  clock_.Advance(ostrel::kSecond);
  srv_->CheckIdleConnections();
  EXPECT_TRUE(PeerClosed(quiet));
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }));
  EXPECT_NE(Reasons()[0].find(" 超时61秒，未进行数据交互,请求断开连接"), std::string::npos)
      << Reasons()[0];
  auto fresh = NewTcpServerEx("f");
  EXPECT_TRUE(fresh->ConfigKickTimeOut(1));
  EXPECT_EQ(fresh->CheckTimeoutIntervalSeconds(), 0);
  EXPECT_TRUE(fresh->ConfigKickTimeOut(10));
  EXPECT_EQ(fresh->CheckTimeoutIntervalSeconds(), 5);
  EXPECT_TRUE(fresh->ConfigCheckTimeoutInterval(0));
}

TEST_F(TcpServerTest, SlowPeerIsCutWhileOthersKeepReceiving) {
  StartServer([](TcpServer& s) { s.UseQueueSend = true; });
  int fast = Client();
  int slow = Client(4096);
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 2; }));
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fast, buf, sizeof buf);
      if (r <= 0) return;
      got += static_cast<std::size_t>(r);
    }
  });
  std::string block(32 * 1024, 'b');
  std::size_t sent = 0;
  auto conns = Online();
  TcpConnRef fast_conn = conns[0];
  while (srv_->GetOnlineCnt() == 2 && sent < (256u << 20)) {
    ASSERT_TRUE(
        Eventually([&] { return fast_conn->GetCacheInfo().find(", 0(B)") != std::string::npos; }));
    EXPECT_LE(srv_->Send2All(block), 1);
    sent += block.size();
  }
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }));
  EXPECT_NE(Reasons()[0].find("投递发送异常"), std::string::npos);
  EXPECT_EQ(srv_->Send2All(block), 0);
  sent += block.size();
  EXPECT_TRUE(Eventually([&] { return got.load() == sent; }));
  ::shutdown(fast, SHUT_RDWR);
  reader.join();
  (void)slow;
}

TEST_F(TcpServerTest, FailingReceiveCallbackClosesOnlyThatConnection) {
  fs::path dir = fs::path(::testing::TempDir()) / ("tcp_dump_" + std::to_string(::getpid()));
  std::string saved = utils::LogDir();
  utils::SetLogDir(dir.string() + "/");
  StartServer([](TcpServer& s) {
    s.OnRecvBufEvent = [](TcpServerClientConnection&, const ostrel::Bytes& b) {
      if (b.view() == "boom") throw ostrel::Panic("receive failed");
    };
  });
  int bad = Client();
  int good = Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 2; }));
  ASSERT_EQ(::write(bad, "boom", 4), 4);
  EXPECT_TRUE(PeerClosed(bad));
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 1; }));
  EXPECT_EQ(::write(good, "fine", 4), 4);
  EXPECT_EQ(srv_->GetOnlineCnt(), 1u);
  EXPECT_TRUE(fs::exists(dir) && !fs::is_empty(dir));
  utils::SetLogDir(saved);
  fs::remove_all(dir);
}

TEST_F(TcpServerTest, ListsInAdmissionOrderAndStopsWhileListenFails) {
  StartServer();
  for (int i = 0; i < 4; ++i)
    Client();
  ASSERT_TRUE(Eventually([&] { return srv_->GetOnlineCnt() == 4; }));
  int calls = 0;
  std::uint32_t last = 0;
  EXPECT_EQ(srv_->RangeOnlineList([&](TcpServerClientConnection& c) {
    EXPECT_GT(c.GetHandle(), last);
    last = c.GetHandle();
    return ++calls < 3;
  }),
            2);
  auto clash = NewTcpServerEx("clash");
  std::atomic<int> errors{0};
  clash->OnErr = [&](TcpServer&, const ostrel::Error&) { errors++; };
  clash->SetAddress("127.0.0.1:" + std::to_string(srv_->ListenPort()));
  clash->Start();
  ASSERT_TRUE(Eventually([&] { return errors.load() >= 1; }));
  clash->Stop();
  EXPECT_FALSE(clash->GetActive());
  auto never = NewTcpServerEx("never");
  never->Stop();
}

TEST_F(TcpServerTest, ADirectSendWaitsNoLongerThanItsTimeOut) {
  StartServer([](TcpServer& s) { s.DirectSendTimeout = std::chrono::milliseconds(200); });
  Client(4096);  // never reads
  ASSERT_TRUE(Eventually([&] { return Online().size() == 1; }));
  TcpConnRef c = Online().front();
  // More than the socket buffers of both ends hold.
  const std::string big(48 << 20, 'x');
  auto [n, err] = c->DirectlySendBuffer(big);
  EXPECT_EQ(ostrel::ErrText(err), "i/o timeout");
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }));
  EXPECT_EQ(Reasons()[0], "[" + c->GetRemoteAddr() + "]处理发送数据时出现了异常:i/o timeout");
  EXPECT_EQ(srv_->GetSendStatus(), "1/1 r:0");
}

// Ends the child at once: its runtime threads are still running, so no static destructor may.
[[noreturn]] void EndTcpServerChild(int code) {
  std::fflush(stderr);
  ::_exit(code);
}

// In a child process: a server out of descriptors backs off, reports a bounded number of
// failures, and accepts the waiting peer once descriptors are free again. Exits 0 when so.
void AcceptWhileOutOfDescriptors() {
  auto s = NewTcpServerEx("fdtest");
  std::atomic<int> errs{0}, conns{0};
  std::mutex mu;
  std::string first;
  s->OnErr = [&](TcpServer&, const ostrel::Error& e) {
    if (errs++ == 0) {
      std::lock_guard lock(mu);
      first = e->Error();
    }
  };
  s->OnConnEvent = [&](TcpServerClientConnection&) { conns++; };
  s->SetAddress("127.0.0.1:0");
  s->Start();
  if (!Eventually([&] { return s->ListenPort() > 0; })) EndTcpServerChild(2);
  int peer = -1;
  {
    testutil::DescriptorFill fill(1);
    const auto filled = std::chrono::steady_clock::now();
    peer = Dial(s->ListenPort());  // takes the last descriptor; the server cannot accept it
    if (peer < 0) EndTcpServerChild(3);
    if (!Eventually([&] { return errs.load() >= 1; }, std::chrono::seconds(60)))
      EndTcpServerChild(4);
    // A real wait: the back-off runs on the runtime's steady timers.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // At most one report a second from the first failure on, however long a crowded machine
    // stretched the wait; without the back-off the loop failed tens of thousands of times.
    const int reported = errs.load();
    const auto most = 1 + (std::chrono::steady_clock::now() - filled) / std::chrono::seconds(1);
    if (reported > most) {
      std::fprintf(stderr, "reported failures: %d in %d s\n", reported, static_cast<int>(most - 1));
      EndTcpServerChild(4);
    }
    std::lock_guard lock(mu);
    if (first != "accept tcp: too many open files") {
      std::fprintf(stderr, "first report: %s\n", first.c_str());
      EndTcpServerChild(5);
    }
  }
  if (!Eventually([&] { return conns.load() == 1; }, std::chrono::seconds(10)))
    EndTcpServerChild(6);
  ::close(peer);
  s->Stop();
  EndTcpServerChild(0);
}

TEST(TcpServerDescriptors, AcceptBacksOffAndResumesWhenDescriptorsFree) {
  if (testutil::VptrCheckNeedsDescriptors())
    GTEST_SKIP() << "the sanitizer's type check cannot run out of descriptors";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptWhileOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace goutils::dnet
