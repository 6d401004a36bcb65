// WebSocket connections against python3-websockets: an upgraded request echoing text,
// fragmented and binary messages, 1009 beyond the message limit and beyond the memory budget
// for half-received messages; dialled connections to a Python server with queued writes;
// server connections cutting peers that stop reading or answer nothing, while a live peer
// stays; the send queue's bounds; every end of a connection closing its socket and letting go
// of its callbacks.
#include "goutils/gohttp/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <thread>

#include "goutils/dnet/memory_budget.h"
#include "goutils/dnet/send_budget.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace goutils::gohttp {
namespace {

using testing::RunCommand;
using testing::ShellQuote;
using testing::TestServer;

// Why the connections ended, in order.
struct Ends {
  std::mutex mu;
  std::vector<std::string> reasons;
  void Add(const ostrel::Error& e) {
    std::lock_guard lock(mu);
    reasons.push_back(ostrel::ErrText(e));
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return reasons.size();
  }
};

// Answers each message with itself, or with its length as text.
HandlerRef EchoSocket(Ends& ends, WsOptions o, bool lengths = false) {
  return MakeHandler([&ends, o, lengths](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    auto [conn, err] = r.upgrade->Accept(o);
    if (err) return;
    std::weak_ptr<WsConn> weak = conn;
    conn->StartReading(
        [weak, lengths](std::uint8_t type, const ostrel::Bytes& data) {
          auto c = weak.lock();
          if (!c) return;
          // The tests read all.
          (void)(lengths ? c->Enqueue(1, ostrel::Bytes::Copy(std::to_string(data.size())))
                         : c->Enqueue(type, data));
        },
        [conn, &ends](const ostrel::Error& e) mutable {
          ends.Add(e);
          conn.reset();
        });
  });
}

// Runs the Python script with one argument and gives what it printed.
std::string RunPython(const std::string& script, const std::string& arg) {
  return RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + arg + " 2>&1");
}

TEST(WebSocket, UpgradedConnectionEchoesWholeMessagesAndRefusesBigOnes) {
  Ends ends;
  WsOptions o;
  o.max_message = 1000;
  TestServer s(EchoSocket(ends, o));
  std::string script = R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, origin="http://127.0.0.1", max_size=None) as ws:
        await ws.send("hello 中文")
        print(await ws.recv())
        await ws.send(["ab", "cd", "ef"])
        print(await ws.recv())
        await ws.send(b"\x01\x02\x03")
        r = await ws.recv()
        print(type(r).__name__, len(r))
        await ws.send("x" * 2000)
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            pass
        print("closed", ws.close_code)
asyncio.run(main(sys.argv[1]))
)PY";
  EXPECT_EQ(RunPython(script, "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws"),
            "hello 中文\nabcdef\nbytes 3\nclosed 1009\n");
  ASSERT_TRUE(testutil::Eventually([&] { return ends.Size() == 1; }));
  EXPECT_EQ(ends.reasons[0], "websocket: message too big");
}

// A message whose bytes are all in belongs to its callback: while that works (a minute of the
// budget's clock), another address's take that needs the room is refused rather than cut it,
// and the answer comes.
TEST(WebSocket, AMessageHandedToItsCallbackIsNeverCutWhileItWorks) {
  using namespace std::chrono_literals;
  ostrel::ManualClock clock;
  dnet::MemoryBudget budget(2 << 20, clock);
  budget.SetAddressShare(2 << 20);
  // What else the client's address holds: the message fills the budget to its last quarter.
  dnet::BudgetLease other(budget, dnet::PeerAddress::Of("127.0.0.1:1"));
  ASSERT_TRUE(other.GrowTo(768 << 10, "other"));
  testutil::Gate worked;
  Ends ends;
  WsOptions o;
  o.max_message = 1 << 20;
  o.budget = &budget;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    auto [conn, err] = r.upgrade->Accept(o);
    if (err) return;
    std::weak_ptr<WsConn> weak = conn;
    conn->StartReading(
        [weak, &worked](std::uint8_t, const ostrel::Bytes& data) {
          worked.Wait();
          if (auto c = weak.lock())
            (void)c->Enqueue(1, ostrel::Bytes::Copy(std::to_string(data.size())));
        },
        [conn, &ends](const ostrel::Error& e) mutable {
          ends.Add(e);
          conn.reset();
        });
  }));
  const std::string script = R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send("m" * (1000 << 10))
        try:
            print(await asyncio.wait_for(ws.recv(), 60))
        except websockets.ConnectionClosed:
            print("closed", ws.close_code)
asyncio.run(main(sys.argv[1]))
)PY";
  auto client = std::async(std::launch::async, [&] {
    return RunPython(script, "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws");
  });
  ASSERT_TRUE(testutil::Eventually([&] { return worked.Waiting() == 1; }, 60s));
  clock.Advance(60s);
  // Past the limit, and lighter than the client keeps: served only by a buffer yielding.
  const auto stranger = dnet::PeerAddress::Of("10.9.9.9:1");
  const bool served = budget.TryTake(400 << 10, "a stranger's buffer", stranger);
  EXPECT_FALSE(served) << "the message was cut for it";
  if (served) budget.Give(400 << 10, stranger);
  worked.Open();
  EXPECT_EQ(client.get(), "1024000\n");
  other.Release();
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; })) << budget.InUse();
}

// The bytes of a message being received are held from the budget: beside a client's
// half-received message, another's does not fit and closes its connection with 1009; once
// the first is whole and handled, its bytes are given back.
TEST(WebSocket, HalfReceivedMessagesAreHeldFromTheBudget) {
  dnet::MemoryBudget budget(4 << 20);
  budget.SetAddressShare(4 << 20);  // both clients are 127.0.0.1: the sum is what is tested
  Ends ends;
  WsOptions o;
  o.max_message = 3 << 20;
  o.budget = &budget;
  TestServer s(EchoSocket(ends, o, true));
  // The first client's message stops after a fragment of 2.5 MiB; its ping is answered once
  // the server has read that far.
  std::string script = R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, max_size=None) as a:
        async def parts():
            yield "a" * (5 << 19)
            await (await a.ping())
            async with websockets.connect(url, max_size=None) as b:
                try:
                    # the server may close before the rest of the message is sent
                    await b.send("b" * (3 << 20))
                    await b.recv()
                except websockets.ConnectionClosed:
                    print("b", b.close_code)
            yield "a"
        await a.send(parts())
        print("a", await a.recv())
asyncio.run(main(sys.argv[1]))
)PY";
  EXPECT_EQ(RunPython(script, "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws"),
            "b 1009\na 2621441\n");
  ASSERT_TRUE(testutil::Eventually([&] { return ends.Size() == 2; }));
  // The refused connection ends once its close handshake does, which may come after the first
  // client's end.
  EXPECT_THAT(ends.reasons, ::testing::Contains("websocket: peer memory budget reached"));
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  EXPECT_EQ(budget.Refused(), 1u);
}

// An independent echo server answering "<Origin>|<text>"; killed when it goes out of scope.
class PyEcho {
 public:
  PyEcho() {
    std::string script = R"PY(
import asyncio, websockets
async def echo(ws, path):
    async for m in ws:
        await ws.send(ws.request_headers.get("Origin", "") + "|" + m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";
    pipe_ = ::popen(
        ("/usr/bin/python3 -c " + ShellQuote(script) + " 2>/dev/null & echo $!").c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~PyEcho() {
    Kill();
    if (pipe_) ::pclose(pipe_);
  }
  int Port() const { return port_; }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = 0;
  }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

// Collects what a dialled connection reads.
struct Received {
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> closed{false};
  void Start(WsConn& conn) {
    conn.StartReading(
        [this](std::uint8_t type, const ostrel::Bytes& data) {
          std::lock_guard lock(mu);
          got.push_back(std::to_string(type) + ":" + data.str());
        },
        [this](const ostrel::Error&) { closed = true; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(WebSocket, DialsAnIndependentServer) {
  PyEcho peer;
  ASSERT_NE(peer.Port(), 0);
  auto [conn, err] =
      WsDial("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/x?y=1", "http://127.0.0.1:9");
  ASSERT_FALSE(err) << err->Error();
  Received r;
  r.Start(*conn);
  ASSERT_FALSE(conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("one"))));
  ASSERT_FALSE(conn->Ping());
  ASSERT_FALSE(conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("two"))));
  ASSERT_TRUE(testutil::Eventually([&] { return r.Size() == 2; }));
  EXPECT_EQ(r.got[0], "1:http://127.0.0.1:9|one");
  EXPECT_EQ(r.got[1], "1:http://127.0.0.1:9|two");
  peer.Kill();
  EXPECT_TRUE(testutil::Eventually([&] { return r.closed.load(); }));
  EXPECT_TRUE(WsDial("http://x/", "").err);
}

// A listener that the system keeps from answering SYNs: its accept queue (room for one) holds a
// connection nobody accepts, so the kernel drops every later SYN without a word, as a path
// that went silent does. Without the dial's own deadline a dial waits out the system's SYN
// retries (about two minutes).
class SynDroppingListener {
 public:
  SynDroppingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testutil::servers_detail::Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    filler_ = testutil::DialLoopback(port_);
  }
  ~SynDroppingListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
  }
  // The port, once the queue is full; 0 otherwise.
  int Port() const { return filler_ >= 0 ? port_ : 0; }

 private:
  int listener_ = -1;
  int port_ = 0;
  int filler_ = -1;
};

// A dial to a peer that drops the SYN, or that accepts and then says nothing (neither the TLS
// hello's answer nor the upgrade's), fails at the dial time-out: the caller learns of it and
// may dial again.
TEST(WebSocket, ADialToAPeerThatSaysNothingEndsAtTheDialTimeOut) {
  int quiet_port = 0;
  const int quiet = testutil::ListenLoopback(&quiet_port);  // the system accepts; nobody answers
  ASSERT_GE(quiet, 0);
  SynDroppingListener dropping;
  ASSERT_NE(dropping.Port(), 0);
  struct Case {
    const char* scheme;
    int port;
    const char* peer;
  };
  const Case cases[] = {
      {"ws", quiet_port, "accepts and says nothing"},
      {"wss", quiet_port, "accepts and says nothing"},
      {"ws", dropping.Port(), "drops the SYN"},
      {"wss", dropping.Port(), "drops the SYN"},
  };
  WsOptions o;
  o.dial_timeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + ", a peer that " + c.peer);
    auto ended = std::make_shared<std::promise<ostrel::Error>>();
    auto fut = ended->get_future();
    WsDialAsync(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.port) + "/", "", o,
                [ended](ostrel::Result<WsConnRef> r) { ended->set_value(r.err); });
    // Well within the system's SYN retries, far beyond the dial time-out.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const ostrel::Error err = fut.get();
    ASSERT_TRUE(err);
    EXPECT_NE(err->Error().find("timeout"), std::string::npos) << err->Error();
  }
  ::close(quiet);
}

// Queued messages and pings keep their order and each one's `sent` learns it was written;
// once a write failed, every later one reports that first failure.
TEST(WebSocket, QueuedMessagesKeepOrderAndReportTheFirstFailure) {
  PyEcho peer;
  ASSERT_NE(peer.Port(), 0);
  auto [conn, err] = WsDial("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/", "o");
  ASSERT_FALSE(err) << err->Error();
  Received r;
  r.Start(*conn);
  std::vector<std::string> want;
  std::atomic<int> sent{0};
  for (int i = 0; i < 200; ++i) {
    std::string text = "q" + std::to_string(i) + std::string(100, '.');
    ASSERT_FALSE(conn->Enqueue(1, ostrel::Bytes::Copy(text), [&sent](const ostrel::Error& e) {
      if (!e) sent++;
    }));
    want.push_back("1:o|" + text);
    if (i % 50 == 49) {
      ASSERT_FALSE(conn->Ping());
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] { return r.Size() == want.size(); }));
  EXPECT_EQ(r.got, want);
  EXPECT_TRUE(testutil::Eventually([&] { return sent.load() == 200; }));

  peer.Kill();
  ASSERT_TRUE(testutil::Eventually([&] { return r.closed.load(); }));
  ostrel::Error first;
  ASSERT_TRUE(testutil::Eventually([&] {
    first = conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("late")));
    return first != nullptr;
  }));
  ostrel::Error again = conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("later")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Error(), first->Error());
}

// Server connections with their limits: a peer that stops reading fills its bounded queue
// (Enqueue refuses at once, nobody waits) and is cut once a write stalls; a peer that answers
// nothing, not even the server's ping, is cut when idle; a live peer that answers the pings
// stays. The refusals and the reasons are what each connection reports.
TEST(WebSocket, ServerCutsPeersThatStopReadingOrAnswerNothing) {
  std::mutex mu;
  std::map<std::string, std::string> ended;  // path -> reason
  std::atomic<int> refused{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    const std::string path = r.url.Path;
    WsOptions o;
    o.send_queue_bytes = 64 << 10;
    if (path == "/stall") o.write_timeout = std::chrono::seconds(1);
    if (path != "/stall") o.idle_timeout = std::chrono::seconds(1);
    auto [conn, err] = r.upgrade->Accept(o);
    if (err) return;
    std::weak_ptr<WsConn> weak = conn;
    conn->StartReading(
        [weak](std::uint8_t type, const ostrel::Bytes& data) {
          if (auto c = weak.lock()) (void)c->Enqueue(type, data);  // the live peer reads
        },
        [&, path, conn](const ostrel::Error& e) mutable {
          std::lock_guard lock(mu);
          ended[path] = ostrel::ErrText(e);
          conn.reset();
        });
    if (path != "/stall") return;
    // Until the stalled write is cut: every refusal is immediate.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string block(16 << 10, 'x');
    while (std::chrono::steady_clock::now() < until) {
      ostrel::Error e = conn->Enqueue(1, ostrel::Bytes::Copy(block));
      if (e != ErrWsSendQueueFull()) {
        if (e) break;
        continue;
      }
      refused++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the socket take some
    }
  }));
  std::string script = R"PY(
import asyncio, os, sys, websockets
sys.path.insert(0, os.environ.get("PEX_SOURCE_DIR", ".") + "/tests/MyProj/PrjHttpWs")
import ws_raw
async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/live") as live:
        silent = ws_raw.connect("127.0.0.1", port, "/silent")
        stall = ws_raw.connect("127.0.0.1", port, "/stall")
        print("cut", await ws_raw.wait_closed([silent, stall]))
        await live.send("still here")
        print(await live.recv())
asyncio.run(main(int(sys.argv[1])))
)PY";
  EXPECT_EQ(RunPython(script, std::to_string(s.Port())), "cut True\nstill here\n");
  EXPECT_GT(refused.load(), 0);
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return ended.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ended["/stall"], "websocket: write timeout");
  EXPECT_EQ(ended["/silent"], "websocket: idle timeout");
  EXPECT_NE(ended["/live"], "websocket: idle timeout");
}

// The send budget full of what a peer that stopped reading was queued, a reading peer's
// message lets it go: cut as a slow consumer, the messages its queue held when its link ended
// (handed less written) told as unsent; the reader gets its message whole.
TEST(WebSocket, ASendBudgetFullOfANonReaderLetsItGoForAReader) {
  ostrel::ManualClock clock;
  dnet::SendBudget budget(256 << 10, clock);
  std::mutex mu;
  std::map<std::string, std::string> ended;  // path -> reason
  std::map<std::string, std::size_t> unsent;
  std::atomic<int> handed{0}, written{0};
  std::atomic<bool> full{false};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    const std::string path = r.url.Path;
    WsOptions o;
    o.send_budget = &budget;
    auto [conn, err] = r.upgrade->Accept(o);
    if (err) return;
    std::weak_ptr<WsConn> weak = conn;
    conn->StartReading(
        [&, weak](std::uint8_t, const ostrel::Bytes&) {
          // The reader's answer takes the whole budget once the non-reader holds it: served
          // once the non-reader, whose kernel took the last it will, took nothing for longer
          // than a reader may.
          EXPECT_TRUE(testutil::Eventually([&] { return full.load(); }));
          const std::string answer(256 << 10, 'a');
          EXPECT_TRUE(testutil::Eventually([&] {
            clock.Advance(dnet::SendBudget::kStalledAfter + std::chrono::seconds(1));
            auto c = weak.lock();
            return c && !c->Enqueue(2, ostrel::Bytes::Copy(answer));
          }));
        },
        [&, path, conn](const ostrel::Error& e) mutable {
          std::lock_guard lock(mu);
          ended[path] = ostrel::ErrText(e);
          unsent[path] = conn->UnsentAtEnd();
          conn.reset();
        });
    if (path != "/silent") return;
    const std::string block(16 << 10, 'x');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      ostrel::Error e = conn->Enqueue(1, ostrel::Bytes::Copy(block), [&](const ostrel::Error& e) {
        if (!e) written++;
      });
      if (e) break;
      handed++;
    }
    full = true;
  }));
  std::string script = R"PY(
import asyncio, os, sys, websockets
sys.path.insert(0, os.environ.get("PEX_SOURCE_DIR", ".") + "/tests/MyProj/PrjHttpWs")
import ws_raw
async def main(port):
    silent = ws_raw.connect("127.0.0.1", port, "/silent")
    async with websockets.connect(f"ws://127.0.0.1:{port}/reader") as reader:
        await reader.send("mine")
        print(len(await asyncio.wait_for(reader.recv(), 60)))
        print("cut", await ws_raw.wait_closed([silent]))
asyncio.run(main(int(sys.argv[1])))
)PY";
  EXPECT_EQ(RunPython(script, std::to_string(s.Port())), "262144\ncut True\n");
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return ended.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ended["/silent"], "websocket: slow consumer, peer send budget reached");
  EXPECT_GT(unsent["/silent"], 0u);
  EXPECT_EQ(unsent["/silent"], static_cast<std::size_t>(handed - written));
  EXPECT_EQ(budget.LetGo(), 1u);
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
}

// A message larger than the byte bound still goes out alone on an empty queue, and only
// then does the queue refuse; the server's own bound takes a burst of 7.5 MiB whole for a
// peer that has not read any of it yet. Neither peer reads: the stalled writes cut them.
TEST(WebSocket, SendQueueBoundsLetALargeMessageAndABurstThrough) {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> results;  // path -> Enqueue results
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    const std::string path = r.url.Path;
    WsOptions o = WsServerOptions();
    o.write_timeout = std::chrono::seconds(1);
    if (path == "/bound") o.send_queue_bytes = 64 << 10;
    // Queued before the handshake is answered, so the first write, and its time-out, begin
    // once the whole burst is in the queue: on a loaded machine queueing it can take more than
    // the second, and a cut meanwhile refused the rest.
    auto [conn, err] = r.upgrade->Accept(o, [&, path](const WsConnRef& held) {
      std::vector<std::string> got;
      // Either is more than the kernel takes for a peer that does not read.
      const std::vector<std::size_t> sizes = path == "/bound"
                                                 ? std::vector<std::size_t>{16 << 20, 1}
                                                 : std::vector<std::size_t>(64, 120 << 10);
      for (std::size_t n : sizes)
        got.push_back(ostrel::ErrText(held->Enqueue(1, ostrel::Bytes::Own(std::string(n, 'x')))));
      std::lock_guard lock(mu);
      results[path] = got;
    });
    if (err) return;
    conn->StartReading(nullptr, [conn](const ostrel::Error&) mutable { conn.reset(); });
  }));
  std::string script = R"PY(
import asyncio, os, sys
sys.path.insert(0, os.environ.get("PEX_SOURCE_DIR", ".") + "/tests/MyProj/PrjHttpWs")
import ws_raw
async def main(port):
    socks = [ws_raw.connect("127.0.0.1", port, p) for p in ("/bound", "/burst")]
    print("closed", await ws_raw.wait_closed(socks))
asyncio.run(main(int(sys.argv[1])))
)PY";
  EXPECT_EQ(RunPython(script, std::to_string(s.Port())), "closed True\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(results["/bound"], (std::vector<std::string>{"", "websocket: send queue full"}));
  EXPECT_EQ(results["/burst"], std::vector<std::string>(64, ""));
}

// A raw client that upgrades, then leaves by a close frame, a FIN or a reset. Each end closes
// the server's socket (the client reads the end of the stream) and lets go of the callbacks,
// whose captures here hold the connection as a service's session record does: the connection
// is freed with them.
TEST(WebSocket, EveryEndClosesTheSocketAndLetsTheCallbacksGo) {
  enum class End { kCloseFrame, kFin, kReset };
  std::mutex mu;
  std::weak_ptr<WsConn> accepted;
  Ends ends;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    auto [conn, err] = r.upgrade->Accept(WsServerOptions());
    if (err) return;
    {
      std::lock_guard lock(mu);
      accepted = conn;
    }
    conn->StartReading([conn](std::uint8_t, const ostrel::Bytes&) { (void)conn; },
                       [conn, &ends](const ostrel::Error& e) { ends.Add(e); });
  }));
  for (const End end : {End::kCloseFrame, End::kFin, End::kReset}) {
    SCOPED_TRACE(static_cast<int>(end));
    const int fd = testutil::DialLoopback(s.Port());
    ASSERT_GE(fd, 0);
    const std::string head =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
      got += c;
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
    const std::size_t before = ends.Size();
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return !accepted.expired();
    }));
    if (end == End::kReset) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    } else {
      if (end == End::kCloseFrame) {
        const std::string close_frame("\x88\x82\0\0\0\0\x03\xE8", 8);
        ASSERT_EQ(::send(fd, close_frame.data(), close_frame.size(), MSG_NOSIGNAL), 8);
      }
      ::shutdown(fd, SHUT_WR);
      // The server's close frame, if any, then the end of the stream.
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[256];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      }
      EXPECT_EQ(n, 0) << "the server never closed its socket";
      ::close(fd);
    }
    EXPECT_TRUE(testutil::Eventually([&] { return ends.Size() == before + 1; }));
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return accepted.expired();
    })) << "the callbacks still hold the connection";
  }
}

}  // namespace
}  // namespace goutils::gohttp
