// The TCP server core against loopback peers: connection ids, hook order, listening
// failures and retries with their status texts, and closing with the accepted peers.
#include "sp/natstcpserver/tcp_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sp/natstcpclient/tcp_peer.h"
#include "sp/natstcpserver/tcp_listener_asio.h"
#include "testutil/descriptors.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace sp::natstcpserver {
namespace {

using testutil::EndChild;

using tcptest::Dial;
using tcptest::Listener;
using tcptest::SettledPending;
using tcptest::Sock;
using namespace std::chrono_literals;

// Hook calls in order; shared with the hooks, which may outlive a test's core.
struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// The connection a connected hook hands over to the test's thread.
struct Kept {
  std::mutex mu;
  std::shared_ptr<Client> c;
  void Set(Client& client) {
    std::lock_guard lock(mu);
    c = client.shared_from_this();
  }
  std::shared_ptr<Client> Get() {
    std::lock_guard lock(mu);
    return c;
  }
};

// Options with a write deadline, a stale limit and a pending limit (0: the default).
ServerOptions Limits(std::chrono::nanoseconds write_deadline, std::chrono::nanoseconds stale,
                     std::int64_t max_pending = 0) {
  ServerOptions o;
  o.WriteDeadline = write_deadline;
  o.StaleLimit = stale;
  o.MaxPending = max_pending;
  return o;
}

// A core on a free port with its hooks recorded.
struct Core {
  explicit Core(std::string addr = "", ServerOptions o = {}) {
    port = tcptest::FreePort();
    o.Addr = addr.empty() ? "127.0.0.1:" + std::to_string(port) : addr;
    o.Network = "tcp4";
    o.ListenRetry = 50ms;
    s = std::make_shared<TcpServer>(o);
    s->OnClientConnected = [l = log](Client& c) { l->Add("c" + std::to_string(c.Cid())); };
    s->OnClientDisconnected = [l = log](Client& c) {
      l->Add("d" + std::to_string(c.Cid()) + ":" + c.GetCloseReason());
    };
  }
  ~Core() { (void)s->Close(); }
  void Add(std::string e) { log->Add(std::move(e)); }
  std::vector<std::string> Events() {
    std::lock_guard lock(log->mu);
    return log->events;
  }
  bool Listening() {
    return testutil::Eventually([&] { return !s->ListenAddr().empty(); });
  }
  // Starts with the connected hook handing each new peer to the test; null when the core
  // never listened.
  std::shared_ptr<Kept> StartKeeping() {
    auto kept = std::make_shared<Kept>();
    s->OnClientConnected = [kept](Client& c) { kept->Set(c); };
    if (s->Start() != nullptr || !Listening()) return nullptr;
    return kept;
  }
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<TcpServer> s;
  int port = 0;
};

// Queues blocks on a peer that reads nothing until its socket is full: the pending bytes then,
// 0 when it never filled or refused a block.
std::int64_t FillUntilPending(Client& c) {
  std::int64_t p = 0;
  for (int i = 0; i < 200 && p == 0; ++i) {
    if (c.PostBuf(ostrel::ByteView(std::string(400000, 'q'))) != nullptr) return 0;
    p = SettledPending(c);
  }
  return p;
}

TEST(TcpServer, IdsCountUpAndAreNotReusedAndEachPeerIsReportedOnceInOrder) {
  Core core;
  ASSERT_EQ(core.s->Start(), nullptr);
  EXPECT_EQ(ostrel::ErrText(core.s->Start()), "Server already started");
  ASSERT_TRUE(core.Listening());
  {
    Sock a = Dial(core.port);  // closes at once
  }
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 2; }));
  Sock b = Dial(core.port);
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 3; }));
  Sock c = Dial(core.port);
  ASSERT_TRUE(testutil::Eventually([&] { return core.s->GetOnline() == 2; }));
  const std::vector<std::string> want = {"c1", "d1:ReadError", "c2", "c3"};
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 4; }));
  EXPECT_EQ(core.Events(), want);
}

TEST(TcpServer, StatusTextsOfListeningFailuresAndSuccess) {
  Core idle("");
  EXPECT_EQ(idle.s->StatusString(), "尚未启动");

  ServerOptions none;
  none.Network = "tcp4";
  none.ListenRetry = 50ms;
  auto blank = std::make_shared<TcpServer>(none);
  ASSERT_EQ(blank->Start(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] {
    return blank->StatusString().ends_with("]无效的连接参数配置, network:tcp4, addr:, n:0");
  })) << blank->StatusString();
  EXPECT_TRUE(blank->StatusString().starts_with("["));
  EXPECT_EQ(blank->ListenAddr(), "");
  ASSERT_EQ(blank->Close(), nullptr);

  // The port is taken: failures are retried until it is free.
  auto holder = std::make_unique<Listener>();
  const std::string addr = holder->addr();
  Core busy(addr);
  ASSERT_EQ(busy.s->Start(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] {
    return busy.s->StatusString().find("]侦听失败, network:tcp4, addr:" + addr + ", ") !=
           std::string::npos;
  })) << busy.s->StatusString();
  holder.reset();
  ASSERT_TRUE(busy.Listening());
  EXPECT_EQ(busy.s->StatusString(), "[" + addr + "]侦听成功, n:0");
  EXPECT_EQ(busy.s->ListenAddr(), addr);
  ASSERT_EQ(busy.s->Close(), nullptr);
  EXPECT_EQ(busy.s->StatusString(), "尚未启动");
  EXPECT_EQ(ostrel::ErrText(busy.s->Close()), "Server is closed");
}

TEST(TcpServer, CloseEndsTheAcceptedPeersToo) {
  Core core;
  auto kept = std::make_shared<Kept>();
  core.s->OnClientConnected = [kept, l = core.log](Client& c) {
    kept->Set(c);
    l->Add("c" + std::to_string(c.Cid()));
  };
  ASSERT_EQ(core.s->Start(), nullptr);
  ASSERT_TRUE(core.Listening());
  Sock peer = Dial(core.port);
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 1; }));
  ASSERT_EQ(kept->Get()->PostBuf(ostrel::ByteView("before")), nullptr);
  EXPECT_EQ(peer.Read(6), "before");
  ASSERT_EQ(core.s->Close(), nullptr);
  // A peer left on a closed server would wait for data for ever and never reconnect.
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 2; }));
  EXPECT_EQ(core.Events()[1], "d1:RequestClose");
  EXPECT_EQ(ostrel::ErrText(kept->Get()->PostBuf(ostrel::ByteView("after"))), "EOF");
  EXPECT_EQ(core.s->GetOnline(), 0);
}

// A peer past its address's share is closed at accept; another address is admitted, and the
// connected peers of the address keep their stream.
TEST(TcpServer, APeerPastItsAddressShareIsClosedAndTheConnectedKeepTheirStream) {
  ServerOptions o;
  o.MaxConnsPerAddr = 2;
  Core core("", o);
  ASSERT_EQ(core.s->Start(), nullptr);
  ASSERT_TRUE(core.Listening());
  auto from = [&](const std::string& source) {
    return Sock(testutil::DialFrom(source, core.port));
  };
  Sock a = from("127.0.0.2");
  Sock b = from("127.0.0.2");
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 2; }));
  Sock over = from("127.0.0.2");
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(core.s->RefusedConns(), 1u);
  Sock other = from("127.0.0.3");
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 3; }));
  EXPECT_EQ(core.s->GetOnline(), 3);
  // A block a peer does not take shows as a read below that misses it.
  core.s->RangeClients([](Client& c) { (void)c.PostBuf(ostrel::ByteView("rtcm")); });
  EXPECT_EQ(a.Read(4), "rtcm");
  EXPECT_EQ(b.Read(4), "rtcm");
  EXPECT_EQ(other.Read(4), "rtcm");
  EXPECT_EQ(core.Events().size(), 3u) << "the refused peer is never reported";
}

TEST(TcpServer, PendingLimitCountsTheNewBlockAndAcceptsExactlyTheRoom) {
  // A peer that reads nothing keeps the queue still instead of failing the deadlines.
  Core core("", Limits(60s, 1h));
  const std::shared_ptr<Kept> kept = core.StartKeeping();
  ASSERT_TRUE(kept);
  Sock peer = Dial(core.port, 4096);
  ASSERT_TRUE(testutil::Eventually([&] { return kept->Get() != nullptr; }));
  Client& c = *kept->Get();
  const std::int64_t p = FillUntilPending(c);
  ASSERT_GT(p, 0) << "the socket never filled";
  ASSERT_LT(p, 524288);
  // The block that brings the pending bytes to exactly the limit is taken.
  ASSERT_EQ(c.PostBuf(ostrel::ByteView(std::string(static_cast<std::size_t>(524288 - p), 'f'))),
            nullptr);
  EXPECT_EQ(c.Pending(), 524288);
  // One byte more is refused with the pending bytes before it, and the peer is cut.
  EXPECT_EQ(ostrel::ErrText(c.PostBuf(ostrel::ByteView("b"))),
            "slow consumer, pending bytes: 524288");
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 1; }));
  EXPECT_EQ(core.Events()[0], "d1:SlowConsumer");
}

TEST(TcpServer, ABlockOverTheLimitReachesAPeerThatKeepsUpAndCutsOneThatIsBehind) {
  Core core("", Limits(60s, 1h));
  const std::shared_ptr<Kept> kept = core.StartKeeping();
  ASSERT_TRUE(kept);
  const std::string big(600 << 10, 'B');
  // Nothing else pending: the block goes whole, as a copy and as a shared reference, to a
  // peer that reads.
  Sock reader = Dial(core.port);
  ASSERT_TRUE(testutil::Eventually([&] { return kept->Get() != nullptr; }));
  const std::shared_ptr<Client> keeps_up = kept->Get();
  ASSERT_EQ(keeps_up->PostBuf(ostrel::ByteView(big)), nullptr);
  EXPECT_EQ(reader.Read(big.size()), big);
  ASSERT_TRUE(testutil::Eventually([&] { return keeps_up->Pending() == 0; }));
  ASSERT_EQ(keeps_up->PostShared(ostrel::Bytes::Copy(ostrel::ByteView(big).span())), nullptr);
  EXPECT_EQ(reader.Read(big.size()), big);
  // A peer with bytes pending is behind: the block cuts it.
  Sock stuck = Dial(core.port, 4096);
  ASSERT_TRUE(testutil::Eventually([&] { return kept->Get() != keeps_up; }));
  Client& behind = *kept->Get();
  const std::int64_t p = FillUntilPending(behind);
  ASSERT_GT(p, 0) << "the socket never filled";
  EXPECT_EQ(ostrel::ErrText(behind.PostBuf(ostrel::ByteView(big))),
            "slow consumer, pending bytes: " + std::to_string(p));
  EXPECT_TRUE(stuck.WaitClosed());
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 1; }));
  EXPECT_EQ(core.Events()[0], "d2:SlowConsumer");
  EXPECT_EQ(keeps_up->Pending(), 0);
}

// What each peer of the stale test does with the stream.
enum class Pace { kKeepsUp, kPausesBriefly, kQuarterPace, kStops };

TEST(TcpServer, APeerIsCutOnceABytePendsLongerThanTheStaleLimit) {
  Core core("", Limits(60s, 2s, 64 << 20));  // only the age of bytes may cut here
  std::mutex mu;
  std::vector<std::shared_ptr<Client>> clients;
  core.s->OnClientConnected = [&](Client& c) {
    std::lock_guard lock(mu);
    clients.push_back(c.shared_from_this());
  };
  ASSERT_EQ(core.s->Start(), nullptr);
  ASSERT_TRUE(core.Listening());
  struct Row {
    Pace pace;
    bool cut;
    Sock sock;
    std::string got;
  };
  std::vector<Row> rows;
  rows.push_back({Pace::kKeepsUp, false, {}, {}});
  rows.push_back({Pace::kPausesBriefly, false, {}, {}});
  // The slow two keep a small window, so what they leave waits at the server.
  rows.push_back({Pace::kQuarterPace, true, {}, {}});
  rows.push_back({Pace::kStops, true, {}, {}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].sock = Dial(core.port, rows[i].pace >= Pace::kQuarterPace ? 4096 : 0);
    // One at a time, so the peers' ids are the rows' order.
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return clients.size() == i + 1;
    }));
  }
  // 200 kB/s for 5 s: 2 kB every 10 ms, each byte telling its place.
  constexpr std::size_t kBlock = 2000;
  constexpr int kBlocks = 500;
  std::string stream;
  for (std::size_t b = 0; b < kBlock * kBlocks; ++b)
    stream.push_back(static_cast<char>((b * 7 + b / 251) & 0xFF));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (Row& r : rows) {
    readers.emplace_back([&r, &done] {
      const auto start = std::chrono::steady_clock::now();
      bool paused = false;
      while (!done || r.pace == Pace::kKeepsUp || r.pace == Pace::kPausesBriefly) {
        if (r.pace == Pace::kStops) return;
        if (r.pace == Pace::kPausesBriefly && !paused &&
            std::chrono::steady_clock::now() - start > 1s) {
          paused = true;
          std::this_thread::sleep_for(500ms);  // a quarter of the limit
        }
        const std::string part =
            r.sock.Read(r.pace == Pace::kQuarterPace ? 500 : 1 << 16, done ? 2s : 100ms);
        if (r.pace == Pace::kQuarterPace) std::this_thread::sleep_for(10ms);
        if (part.empty() && done) return;
        r.got += part;
      }
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    std::this_thread::sleep_until(t0 + i * 10ms);
    const ostrel::Bytes block =
        ostrel::Bytes::Copy(ostrel::ByteView(stream).span().subspan(i * kBlock, kBlock));
    std::lock_guard lock(mu);
    for (const auto& c : clients)
      (void)c->PostShared(block);  // a cut peer refuses
  }
  done = true;
  for (std::thread& t : readers)
    t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "d" + std::to_string(i + 1) + ":";
    const auto cut = [&] {
      const auto events = core.Events();
      return std::any_of(events.begin(), events.end(),
                         [&](const std::string& e) { return e.starts_with(id); });
    };
    // Whatever a peer got is the stream from its start, in order.
    EXPECT_TRUE(stream.starts_with(rows[i].got)) << "peer " << i + 1;
    if (rows[i].cut) {
      EXPECT_TRUE(testutil::Eventually(cut)) << "peer " << i + 1;
    } else {
      EXPECT_FALSE(cut()) << "peer " << i + 1;
      EXPECT_EQ(rows[i].got.size(), stream.size()) << "peer " << i + 1;
    }
  }
  // The age of what waits cut them, not the kernel's later time-out.
  const auto events = core.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "d3:SlowConsumer"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "d4:SlowConsumer"), events.end());
}

TEST(TcpServer, APeerThatAcknowledgesNothingIsCutThoughNothingMoreIsWritten) {
  Core core("", Limits(60s, 1s));
  const std::shared_ptr<Kept> kept = core.StartKeeping();
  ASSERT_TRUE(kept);
  Sock stopped = Dial(core.port, 4096);
  ASSERT_TRUE(testutil::Eventually([&] { return kept->Get() != nullptr; }));
  // More than the peer's window, written at once; then the source is silent.
  ASSERT_EQ(kept->Get()->PostBuf(ostrel::ByteView(std::string(64 << 10, 's'))), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return core.Events().size() == 1; }));
  EXPECT_EQ(core.Events()[0], "d1:WriteTimeout");
}

TEST(TcpServer, AWriteIsCutOnlyWhenItMakesNoProgressForTheDeadline) {
  // The age of bytes is not what this test is about.
  const ServerOptions o = Limits(500ms, 1h, 64 << 20);
  Core core("", o);
  const std::shared_ptr<Kept> kept = core.StartKeeping();
  ASSERT_TRUE(kept);
  // Far more than the socket holds, taken slowly but steadily (about 640 kB/s): the write
  // stays blocked for seconds in all. The socket reports room only once a good part of its
  // buffer is free, seconds apart at this pace, so what the reader takes in between must
  // count as progress too. A cut after the reader itself paused for half the deadline (a
  // starved machine) proves nothing: run again.
  constexpr std::size_t kBurst = 5 << 20;
  Sock peer;
  bool whole = false;
  for (std::uint64_t run = 1; run <= 5 && !whole; ++run) {
    peer = Dial(core.port, 4096);
    ASSERT_TRUE(testutil::Eventually([&] {
      auto c = kept->Get();
      return c != nullptr && c->Cid() == run;
    }));
    ASSERT_EQ(kept->Get()->PostBuf(ostrel::ByteView(std::string(kBurst, 'p'))), nullptr);
    std::size_t got = 0;
    auto longest = 0ms;
    auto last = std::chrono::steady_clock::now();
    while (got < kBurst) {
      const std::string part = peer.Read(std::min<std::size_t>(32 << 10, kBurst - got));
      const auto now = std::chrono::steady_clock::now();
      longest =
          std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      last = now;
      if (part.empty()) break;
      got += part.size();
      std::this_thread::sleep_for(50ms);  // a slow reader, by design
    }
    whole = got == kBurst;
    ASSERT_TRUE(whole || longest >= o.WriteDeadline / 2)
        << "cut after " << got << " bytes; the reader never paused more than " << longest.count()
        << " ms";
  }
  ASSERT_TRUE(whole) << "the reader was starved in every run";
  const std::string cut = "d" + std::to_string(kept->Get()->Cid()) + ":WriteTimeout";
  // A reader that stops is cut once the deadline passes without progress.
  ASSERT_EQ(kept->Get()->PostBuf(ostrel::ByteView(std::string(kBurst, 'q'))), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] {
    const auto events = core.Events();
    return std::find(events.begin(), events.end(), cut) != events.end();
  }));
}

// In a child process: a listener out of descriptors backs off, reports a bounded number of
// failures, and accepts the waiting peer once descriptors are free again. Exits 0 when so.
void ListenerOutOfDescriptors() {
  const int port = tcptest::FreePort();
  auto ls = std::make_shared<TcpListener>();
  std::atomic<int> errs{0}, conns{0};
  ls->OnErr = [&](const ostrel::Error& e) {
    if (errs++ == 0) std::fprintf(stderr, "first report: %s\n", e->Error().c_str());
  };
  ls->HandleConnFunc = [&](tcp::socket) { conns++; };
  (void)ls->Config("tcp4", "127.0.0.1:" + std::to_string(port));  // a new listener: a change
  ls->CheckStart();
  if (!testutil::Eventually([&] { return ls->Status() == 1; })) EndChild(2);
  Sock peer;
  {
    testutil::DescriptorFill fill(1);
    const auto filled = std::chrono::steady_clock::now();
    peer = Dial(port);  // takes the last descriptor; the listener cannot accept it
    if (!peer.ok()) EndChild(3);
    if (!testutil::Eventually([&] { return errs.load() >= 1; }, 60s)) EndChild(4);
    // A real wait: the back-off runs on the runtime's steady timers.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // At most one report a second from the first failure on, however long a crowded machine
    // stretched the wait; without the back-off the loop failed thousands of times meanwhile.
    const int reported = errs.load();
    const auto most = 1 + (std::chrono::steady_clock::now() - filled) / std::chrono::seconds(1);
    if (reported > most) {
      std::fprintf(stderr, "reported failures: %d in %d s\n", reported, static_cast<int>(most - 1));
      EndChild(4);
    }
  }
  if (!testutil::Eventually([&] { return conns.load() == 1; }, 10s)) EndChild(6);
  (void)ls->Close();  // started above, so it closes
  EndChild(0);
}

TEST(TcpListener, AcceptBacksOffAndResumesWhenDescriptorsFree) {
  if (testutil::VptrCheckNeedsDescriptors())
    GTEST_SKIP() << "the sanitizer's type check cannot run out of descriptors";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ListenerOutOfDescriptors(), ::testing::ExitedWithCode(0),
              "first report: accept tcp too many open files");
}

}  // namespace
}  // namespace sp::natstcpserver
