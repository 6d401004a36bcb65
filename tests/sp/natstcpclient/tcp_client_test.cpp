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

#include "ostrel/format.h"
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

// Past the pending limit the link is cut as a slow consumer: the block that passed it and
// every write its queue held are counted dropped and logged once with their count, and the
// next link, dialled after the retry delay, carries only what was written since.
TEST(TcpClientDrops, PastThePendingLimitTheLinkIsCutAndItsQueueDiscardedCountedAndLogged) {
  testservers::LogCapture log;
  Listener l(4096);
  Hooks hooks;
  auto c = NewEngine(l.addr(), 524288, hooks);
  Closing guard{c};
  std::atomic<int> refused_unlinked{0};
  std::atomic<bool> first_end{true};
  c->OnDisconnected = [&](TcpClient& e, std::string_view why) {
    hooks.Add("disconnected:" + std::string(why));
    // Between the cut and the next dial, a block that finds no link: only at the first end,
    // for the end Close makes is no drop (nobody publishes after Close).
    if (first_end.exchange(false) && e.Write(ostrel::ByteView("d")).value == -1) refused_unlinked++;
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
  // Where each accepted write ends in the stream.
  std::vector<std::size_t> ends;
  for (std::size_t e = 500000; e <= written; e += 500000)
    ends.push_back(e);
  const std::string fill(static_cast<std::size_t>(524000 - p), 'f');
  EXPECT_EQ(c->Write(ostrel::ByteView(fill)).value, 524000 - p);
  ends.push_back(ends.back() + fill.size());
  EXPECT_EQ(c->Write(ostrel::ByteView(std::string(288, 'a'))).value, 288);
  ends.push_back(ends.back() + 288);
  auto [n, err] = c->Write(ostrel::ByteView("b"));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ostrel::ErrText(err), "slow consumer, pending bytes: 524289");
  // The peer reads what its kernel took before the cut, until the link's end.
  const std::size_t got = peer.Read(1 << 30, 20s).size();
  ASSERT_TRUE(testutil::Eventually([&] { return refused_unlinked == 1; }));
  EXPECT_EQ(c->Pending(), 0);
  const auto whole = static_cast<std::uint64_t>(
      std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= got; }));
  EXPECT_LT(got, ends[ends.size() - 2]);  // the queue reached the peer in no part

  EXPECT_TRUE(log.Wait("[" + l.addr() + "]link ended: SlowConsumer, pending bytes: 524289"))
      << log.Dump();
  // Every write reached the peer whole or is counted: the refused block and those discarded
  // with the queue for the limit, those the kernel held unacknowledged for want of the link
  // (and the block refused without a link).
  EXPECT_EQ(whole + c->DroppedFull() - 1 + c->DroppedDown() - 1, ends.size())
      << "got " << got << ", whole " << whole << ", full " << c->DroppedFull() << ", down "
      << c->DroppedDown() << ", ends " << testing::PrintToString(ends);
  EXPECT_GE(c->DroppedFull(), 3u);  // the refused block, "a" and the fill at least
  const std::string begins = "[" + l.addr() + "]dropping blocks for the peer: slow consumer";
  const std::string count =
      ostrel::Sprintf("[%s]%d blocks dropped for the peer until the link ended", l.addr(),
                      c->DroppedFull() + c->DroppedDown() - 1);
  EXPECT_TRUE(log.Wait(count)) << log.Dump();
  EXPECT_TRUE(log.Wait("[" + l.addr() + "]dropping blocks for the peer: no link")) << log.Dump();

  Sock next = l.Accept();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 2; }));
  const std::uint64_t down = c->DroppedDown();
  EXPECT_EQ(c->Write(ostrel::ByteView("c")).value, 1);
  EXPECT_EQ(next.Read(1), "c");
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(c->DroppedDown(), down);
  EXPECT_EQ(log.Count(begins), 1) << log.Dump();
  EXPECT_EQ(log.Count(count), 1) << log.Dump();
  EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"connected", "disconnected:SlowConsumer",
                                                      "connected", "disconnected:RequestClose"}));
}

// A burst of drops ends once the peer took all but half the limit: while the queue a lost link
// left stays over half full, writes that reach the next link's socket do not end it (that would
// log a line per block dropped).
TEST(TcpClientDrops, ABurstEndsOnlyOnceTheQueueIsHalfFree) {
  testservers::LogCapture log;
  Listener l(4096);
  Hooks hooks;
  // Larger than what the next link's kernel takes at once (its send buffer, up to 4 MiB).
  constexpr std::int64_t kLimit = 16 << 20;
  auto c = NewEngine(l.addr(), kLimit, hooks);
  Closing guard{c};
  std::atomic<bool> first_end{true};
  c->OnDisconnected = [&](TcpClient& e, std::string_view why) {
    hooks.Add("disconnected:" + std::string(why));
    // Between the link's end and the next dial: a block that finds no link.
    if (first_end.exchange(false)) (void)e.Write(ostrel::ByteView("d"));
  };
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 1; }));
  std::size_t written = 0;
  (void)FillUntilPending(*c, 1 << 20, &written);
  // Well over half the limit queued, then the peer ends its stream: the queue waits for the
  // next link, and blocks meanwhile find none.
  while (c->Pending() <= kLimit - (2 << 20))
    ASSERT_EQ(c->Write(ostrel::ByteView(std::string(1 << 20, 'q'))).value, 1 << 20);
  ::shutdown(peer.fd(), SHUT_WR);
  const std::string ends = "blocks dropped for the peer until it took blocks again";
  Sock next = l.Accept();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 2; }));
  EXPECT_EQ(c->DroppedDown(), 1u);
  // The next link's socket takes what it can of the queue, which stays over half full.
  const std::int64_t settled = SettledPending(*c);
  ASSERT_GT(settled, kLimit / 2);
  EXPECT_EQ(c->Write(ostrel::ByteView("e")).value, 1);
  EXPECT_EQ(SettledPending(*c), settled + 1);
  EXPECT_EQ(log.Count(ends), 0) << log.Dump();
  // Both peers read what reached them: the burst ends, told once.
  (void)peer.Read(1 << 30, 2s);
  EXPECT_GT(next.Read(static_cast<std::size_t>(settled) + 1).size(), 0u);
  EXPECT_TRUE(log.Wait(ends)) << log.Dump();
  EXPECT_EQ(log.Count(ends), 1) << log.Dump();
  EXPECT_EQ(c->Close(), nullptr);
}

// A peer that stops reading until its window closes, then drains its backlog slowly while the
// stream goes on, keeps its one link and gets every byte: its kernel may drop what passes its
// buffer and take it again only at the retransmission, which a write deadline took for a
// stalled peer.
TEST(TcpClient, APeerThatDrainsItsBacklogSlowlyKeepsItsLinkAndLosesNothing) {
  Listener l;
  Hooks hooks;
  ClientOptions o;
  o.Addr = l.addr();
  o.MaxPending = 10 << 20;  // the relay's outputs', at the default write deadline
  auto c = std::make_shared<TcpClient>(o);
  hooks.Install(*c);
  Closing guard{c};
  ASSERT_EQ(c->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return hooks.connected == 1; }));
  // 2,000-byte blocks at 300 a second, numbered by their first bytes' letter.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string block(2000, static_cast<char>('A' + i % 26));
      if (c->Write(ostrel::ByteView(block)).value != 2000) return;
      sent += block.size();
      std::this_thread::sleep_for(3ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, writer};
  const auto events = [&] { return testing::PrintToString(hooks.Events()); };
  // The window closes, and the queue grows behind it a while.
  ASSERT_TRUE(testutil::Eventually([&] { return c->Pending() > (1 << 20); }, 60s)) << events();
  // Drains at about 3 MB/s, 16 KiB at a time, until it has read its backlog.
  const std::size_t backlog = sent.load();
  std::size_t got = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        got += peer.Read(16384, 1s).size();
        std::this_thread::sleep_for(5ms);
        return got >= backlog;
      },
      120s))
      << "got " << got << " of " << backlog << events();
  stop = true;
  writer.join();
  got += peer.Read(sent.load() - got).size();
  EXPECT_EQ(got, sent.load());
  EXPECT_EQ(hooks.Events(), std::vector<std::string>{"connected"});
  EXPECT_EQ(c->DroppedDown() + c->DroppedFull(), 0u);
  EXPECT_EQ(c->Close(), nullptr);
}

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
