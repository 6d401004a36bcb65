// WebSocket connections against python3-websockets: an upgraded request echoing text,
// fragmented and binary messages, 1009 beyond the message limit; dialled connections to a
// Python server, with waited and queued writes.
#include "goutils/gohttp/websocket.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "testutil/threads.h"

namespace goutils::gohttp {
namespace {

using testing::RunCommand;
using testing::ShellQuote;
using testing::TestServer;

HandlerRef EchoSocket(std::atomic<int>& closed) {
  return MakeHandler([&closed](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    WsOptions o;
    o.max_message = 1000;
    auto [conn, err] = r.upgrade->Accept(o);
    if (err) return;
    std::weak_ptr<WsConn> weak = conn;
    conn->StartReading(
        [weak](std::uint8_t type, const ostrel::Bytes& data) {
          if (auto c = weak.lock()) (void)c->Write(type, data);
        },
        [conn, &closed](const ostrel::Error&) mutable {
          closed++;
          conn.reset();
        });
  });
}

TEST(WebSocket, UpgradedConnectionEchoesWholeMessagesAndRefusesBigOnes) {
  std::atomic<int> closed{0};
  TestServer s(EchoSocket(closed));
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
  std::string url = "ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws";
  std::string out = RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + url + " 2>&1");
  EXPECT_EQ(out, "hello 中文\nabcdef\nbytes 3\nclosed 1009\n");
  EXPECT_TRUE(testutil::Eventually([&] { return closed.load() == 1; }));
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
  ASSERT_FALSE(conn->Write(1, "one"));
  ASSERT_FALSE(conn->Ping());
  ASSERT_FALSE(conn->Write(1, "two"));
  ASSERT_TRUE(testutil::Eventually([&] { return r.Size() == 2; }));
  EXPECT_EQ(r.got[0], "1:http://127.0.0.1:9|one");
  EXPECT_EQ(r.got[1], "1:http://127.0.0.1:9|two");
  peer.Kill();
  EXPECT_TRUE(testutil::Eventually([&] { return r.closed.load(); }));
  EXPECT_TRUE(WsDial("http://x/", "").err);
}

// Queued messages keep their order with waited writes, also when the queue is full and the
// sender waits for room; once a write failed, every later one reports it.
TEST(WebSocket, QueuedMessagesKeepOrderAndReportTheFirstFailure) {
  PyEcho peer;
  ASSERT_NE(peer.Port(), 0);
  auto [conn, err] = WsDial("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/", "o");
  ASSERT_FALSE(err) << err->Error();
  Received r;
  r.Start(*conn);
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    std::string text = "q" + std::to_string(i) + std::string(100, '.');
    ASSERT_FALSE(conn->Enqueue(1, ostrel::Bytes::Copy(text), 256));
    want.push_back("1:o|" + text);
    if (i % 50 == 49) {
      ASSERT_FALSE(conn->Write(1, "w" + std::to_string(i)));
      want.push_back("1:o|w" + std::to_string(i));
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] { return r.Size() == want.size(); }));
  EXPECT_EQ(r.got, want);

  peer.Kill();
  ASSERT_TRUE(testutil::Eventually([&] { return r.closed.load(); }));
  ostrel::Error first;
  ASSERT_TRUE(testutil::Eventually([&] {
    first = conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("late")), 1 << 20);
    return first != nullptr;
  }));
  ostrel::Error again = conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("later")), 1 << 20);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Error(), first->Error());
}

}  // namespace
}  // namespace goutils::gohttp
