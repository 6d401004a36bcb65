// WebSocket connections against python3-websockets: an upgraded request echoing text,
// fragmented and binary messages, 1009 beyond the message limit; a dialled connection to a
// Python server.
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

TEST(WebSocket, DialsAnIndependentServer) {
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
  FILE* p = ::popen(
      ("/usr/bin/python3 -c " + ShellQuote(script) + " 2>/dev/null & echo $!").c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0, port = 0;
  ASSERT_EQ(std::fscanf(p, "%d %d", &pid, &port), 2);
  auto [conn, err] =
      WsDial("ws://127.0.0.1:" + std::to_string(port) + "/x?y=1", "http://127.0.0.1:9");
  ASSERT_FALSE(err) << err->Error();
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> closed{false};
  conn->StartReading(
      [&](std::uint8_t type, const ostrel::Bytes& data) {
        std::lock_guard lock(mu);
        got.push_back(std::to_string(type) + ":" + data.str());
      },
      [&](const ostrel::Error&) { closed = true; });
  ASSERT_FALSE(conn->Write(1, "one"));
  ASSERT_FALSE(conn->Ping());
  ASSERT_FALSE(conn->Write(1, "two"));
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], "1:http://127.0.0.1:9|one");
  EXPECT_EQ(got[1], "1:http://127.0.0.1:9|two");
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(testutil::Eventually([&] { return closed.load(); }));
  ::pclose(p);
  EXPECT_TRUE(WsDial("http://x/", "").err);
}

}  // namespace
}  // namespace goutils::gohttp
