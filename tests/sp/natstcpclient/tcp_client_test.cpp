// The TCP client engine against loopback peers: the pending limit, queued bytes carried over
// a lost connection, the redial rule, SOCKS5 dialling and a Close that never waits on a dial.
#include "sp/natstcpclient/tcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sp/mqttv5/log_capture.h"
#include "sp/natstcpclient/tcp_peer.h"
#include "testutil/threads.h"

namespace sp::natstcpclient {
namespace {

using tcptest::Listener;
using tcptest::SettledPending;
using tcptest::Sock;
using namespace std::chrono_literals;

// The engine's hooks, recorded.
struct Hooks {
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> connected{0};

  void Install(TcpClient& c) {
    c.OnConnected = [this](TcpClient&) {
      Add("connected");
      connected++;
    };
    c.OnDisconnected = [this](TcpClient&, std::string_view why) {
      Add("disconnected:" + std::string(why));
    };
  }
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Closes the engine when a test ends early, so it never dials into a later test's port.
struct Closing {
  std::shared_ptr<TcpClient> c;
  ~Closing() {
    if (c && c->Active()) (void)c->Close();
  }
};

// Queues blocks until some stay pending (the peer reads nothing); the settled amount, and in
// `written` the bytes queued.
std::int64_t FillUntilPending(TcpClient& c, std::size_t block, std::size_t* written) {
  for (int i = 0; i < 200; ++i) {
    const std::string chunk(block, 'q');
    EXPECT_EQ(c.Write(ostrel::ByteView(chunk)).value, static_cast<std::int64_t>(block));
    *written += block;
    if (const std::int64_t p = SettledPending(c); p > 0) return p;
  }
  ADD_FAILURE() << "the socket never filled";
  return 0;
}

std::shared_ptr<TcpClient> NewEngine(const std::string& addr, std::int64_t max_pending,
                                     Hooks& hooks) {
  ClientOptions o;
  o.Addr = addr;
  o.MaxPending = max_pending;
  // A peer that reads nothing keeps the queue still instead of failing the deadline.
  o.WriteDeadline = 60s;
  o.RetryDelay = 20ms;
  auto c = std::make_shared<TcpClient>(o);
  hooks.Install(*c);
  return c;
}

TEST(TcpClient, StartAndCloseOnceAndWritesRefusedWithoutAConnection) {
  Hooks hooks;
  auto c = NewEngine("127.0.0.1:1", 0, hooks);
  Closing guard{c};
  EXPECT_EQ(c->Write(ostrel::ByteView("x")).value, -1);
  ASSERT_EQ(c->CheckStart(), nullptr);
  EXPECT_EQ(ostrel::ErrText(c->CheckStart()), "already started");
  auto [n, err] = c->Write(ostrel::ByteView("abc"));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ostrel::ErrText(err), "closed");
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(ostrel::ErrText(c->Close()), "closed");
  EXPECT_EQ(ostrel::ErrText(c->CheckStart()), "already started");
  EXPECT_TRUE(hooks.Events().empty());  // a failed dial reports nothing
}

// How a burst of drops for the pending limit ends: the peer reads again, or its link ends.
struct DropEnd {
  const char* name;
  bool peer_reads;
  const char* line;  // the count line's end
};

void PrintTo(const DropEnd& e, std::ostream* os) {
  *os << e.name;
}

class TcpClientDrops : public ::testing::TestWithParam<DropEnd> {};

TEST_P(TcpClientDrops, PastThePendingLimitBlocksAreDroppedCountedAndLoggedAndTheLinkStays) {
  const DropEnd& end = GetParam();
  testservers::LogCapture log;
  Listener l(4096);
  Hooks hooks;
  auto c = NewEngine(l.addr(), 524288, hooks);
  Closing guard{c};
  std::atomic<int> refused_unlinked{0};
  c->OnDisconnected = [&](TcpClient& e, std::string_view why) {
    hooks.Add("disconnected:" + std::string(why));
    // Between the link's end and the next dial: a block that finds no link.
    if (e.Write(ostrel::ByteView("d")).value == -1) refused_unlinked++;
  };
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 1; }));
  EXPECT_EQ(c->Write(ostrel::ByteView("")).value, 0);

  std::size_t written = 0;
  const std::int64_t p = FillUntilPending(*c, 500000, &written);
  ASSERT_GT(p, 0);
  ASSERT_LT(p, 524000);
  const std::string fill(static_cast<std::size_t>(524000 - p), 'f');
  written += fill.size() + 288;
  EXPECT_EQ(c->Write(ostrel::ByteView(fill)).value, 524000 - p);
  EXPECT_EQ(c->Write(ostrel::ByteView(std::string(288, 'a'))).value, 288);
  // 524000 + 289 would pass the limit just as each of these bytes does.
  for (int i = 0; i < 3; ++i) {
    auto [n, err] = c->Write(ostrel::ByteView("b"));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(ostrel::ErrText(err), "slow consumer, pending bytes: 524289");
  }
  EXPECT_EQ(c->DroppedFull(), 3u);
  EXPECT_EQ(c->DroppedDown(), 0u);
  const std::string begins = "[" + l.addr() + "]dropping blocks for the peer: slow consumer";
  EXPECT_EQ(log.Count(begins), 1) << log.Dump();
  EXPECT_EQ(log.Count("blocks dropped for the peer"), 0) << log.Dump();
  EXPECT_EQ(hooks.Events(), std::vector<std::string>{"connected"});

  const std::string count = "[" + l.addr() + "]3 blocks dropped for the peer " + end.line;
  if (end.peer_reads) {
    // Everything queued reaches the peer, none of the dropped bytes, and the link stays.
    const std::string got = peer.Read(written);
    EXPECT_EQ(got.size(), written);
    EXPECT_EQ(got.find('b'), std::string::npos);
    EXPECT_TRUE(got.ends_with(std::string(288, 'a')));
    EXPECT_TRUE(log.Wait(count)) << log.Dump();
    EXPECT_EQ(c->Write(ostrel::ByteView("c")).value, 1);
    EXPECT_EQ(peer.Read(1), "c");
    EXPECT_EQ(hooks.Events(), std::vector<std::string>{"connected"});
    EXPECT_EQ(c->Close(), nullptr);
  } else {
    peer.Close();
    EXPECT_TRUE(log.Wait(count)) << log.Dump();
    // The block refused while there was no link is a burst of its own, logged as it began.
    ASSERT_TRUE(testutil::Eventually([&] { return refused_unlinked >= 1; }));
    EXPECT_TRUE(log.Wait("[" + l.addr() + "]dropping blocks for the peer: no link")) << log.Dump();
    EXPECT_EQ(c->Close(), nullptr);
    EXPECT_EQ(c->DroppedDown(), static_cast<std::uint64_t>(refused_unlinked.load()));
  }
  EXPECT_EQ(log.Count(begins), 1) << log.Dump();
  EXPECT_EQ(log.Count(count), 1) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TcpClientDrops,
    ::testing::Values(DropEnd{"PeerReadsAgain", true, "until it took blocks again"},
                      DropEnd{"LinkEnds", false, "until the link ended"}),
    [](const ::testing::TestParamInfo<DropEnd>& i) { return std::string(i.param.name); });

// A peer that keeps its window closed past the write deadline is slow, not stalled: its link
// stays, and it gets every byte once it reads.
TEST(TcpClient, APeerThatKeepsItsWindowClosedKeepsItsLinkPastTheWriteDeadline) {
  Listener l(4096);
  Hooks hooks;
  ClientOptions o;
  o.Addr = l.addr();
  o.WriteDeadline = 100ms;
  o.MaxPending = 64 << 20;
  auto c = std::make_shared<TcpClient>(o);
  hooks.Install(*c);
  Closing guard{c};
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 1; }));
  // More than the kernel's buffers hold for a peer that reads nothing (4 MiB on Linux).
  std::size_t queued = 0;
  for (int i = 0; i < 16; ++i) {
    const std::string chunk(1 << 20, static_cast<char>('a' + i));
    ASSERT_EQ(c->Write(ostrel::ByteView(chunk)).value, 1 << 20);
    queued += chunk.size();
  }
  ASSERT_GT(SettledPending(*c), 0);
  // Ten write deadlines with the window closed.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hooks.Events(), std::vector<std::string>{"connected"});
  const std::string got = peer.Read(queued);
  EXPECT_EQ(got.size(), queued);
  EXPECT_EQ(hooks.Events(), std::vector<std::string>{"connected"});
  EXPECT_EQ(c->Close(), nullptr);
}

TEST(TcpClient, AStreamIsHandedOnInOrderInBlocksOfAtMost512Bytes) {
  Listener l;
  Hooks hooks;
  auto c = NewEngine(l.addr(), 0, hooks);
  Closing guard{c};
  std::mutex mu;
  std::string got;
  std::size_t largest = 0;
  c->OnDataRecv = [&](TcpClient&, const ostrel::Bytes& view) {
    std::lock_guard lock(mu);
    got += view.view();
    largest = std::max(largest, view.size());
  };
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  std::string stream(1 << 20, '\0');
  for (std::size_t i = 0; i < stream.size(); ++i)
    stream[i] = static_cast<char>((i * 7 + i / 253) & 0xFF);
  ASSERT_TRUE(peer.Send(stream));
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == stream.size();
  }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(got == stream) << "bytes out of order";
  EXPECT_EQ(largest, 512u);
  EXPECT_EQ(c->Close(), nullptr);
}

TEST(TcpClient, BytesNotWrittenBeforeALossGoOutOnTheNextConnectionInOrder) {
  Listener l;
  Hooks hooks;
  auto c = NewEngine(l.addr(), 1 << 30, hooks);
  Closing guard{c};
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock first = l.Accept();
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 1; }));
  std::string sent;
  for (int i = 0; i < 2000 && (i < 64 || SettledPending(*c) == 0); ++i) {
    std::string block(65536, static_cast<char>('A' + i % 26));
    block[0] = static_cast<char>(i);
    sent += block;
    ASSERT_EQ(c->Write(ostrel::ByteView(block)).value, 65536);
  }
  ASSERT_GT(SettledPending(*c), 0);
  // The peer stops sending: the engine's read ends and the connection goes as ReadError.
  ::shutdown(first.fd(), SHUT_WR);
  const std::string head = first.Read(sent.size());
  Sock second = l.Accept();
  ASSERT_TRUE(second.ok());
  const std::string tail = second.Read(sent.size() - head.size());
  EXPECT_EQ(head.size() + tail.size(), sent.size());
  EXPECT_TRUE(head + tail == sent) << "lost or repeated bytes at the reconnection";
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 2; }));
  EXPECT_EQ(hooks.Events()[1], "disconnected:ReadError");
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(hooks.Events().back(), "disconnected:RequestClose");
}

TEST(TcpClient, DialsThroughASocks5Proxy) {
  const char* proxy = std::getenv("PEX_SOCKS_ADDR");
  if (proxy == nullptr || *proxy == '\0') {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
      FAIL() << "PEX_SOCKS_ADDR is not set";
    GTEST_SKIP() << "no SOCKS5 proxy (PEX_SOCKS_ADDR)";
  }
  Listener l;
  Hooks hooks;
  ClientOptions o;
  o.Addr = l.addr();
  o.ProxyDialAddr = proxy;
  auto c = std::make_shared<TcpClient>(o);
  Closing guard{c};
  hooks.Install(*c);
  std::mutex mu;
  std::string got;
  c->OnDataRecv = [&](TcpClient&, const ostrel::Bytes& b) {
    std::lock_guard lock(mu);
    got += b.str();
  };
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 1; }));
  ASSERT_EQ(c->Write(ostrel::ByteView("through the proxy")).value, 17);
  EXPECT_EQ(peer.Read(17), "through the proxy");
  ASSERT_TRUE(peer.Send("and back"));
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return got == "and back";
  }));
  EXPECT_EQ(c->Close(), nullptr);
}

TEST(TcpClient, CloseDoesNotWaitForADialThatHangs) {
  // A proxy that takes the connection and never answers the greeting.
  Listener silent;
  Hooks hooks;
  ClientOptions o;
  o.Addr = "127.0.0.1:9";
  o.ProxyDialAddr = silent.addr();
  auto c = std::make_shared<TcpClient>(o);
  hooks.Install(*c);
  std::atomic<int> fails{0};
  c->OnConnectFail = [&](TcpClient&, const ostrel::Error&) { fails++; };
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock held = silent.Accept();
  ASSERT_TRUE(held.ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(c->Close(), nullptr);
    closed = true;
  });
  EXPECT_TRUE(testutil::Eventually([&] { return closed.load(); }));
  closer.join();
  EXPECT_EQ(fails.load(), 0);  // a dial cut by Close is not reported
  EXPECT_TRUE(hooks.Events().empty());
}

}  // namespace
}  // namespace sp::natstcpclient
