// The console's rank on a connection follows the request that carried accepted credentials: its
// body is not held from the peer memory budget, the next request's is; a WebSocket opened with
// them keeps it for its life, and its messages are not held from the budget either.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "goutils/dnet/memory_budget.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "goutils/gohttp/websocket.h"
#include "test_server.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace goutils::gohttp {
namespace {

using testing::RunCommand;
using testing::ShellQuote;
using testing::TestServer;

// Stands for the console's judgement: a request with "X-Admin" was accepted.
void AdmitWhenMarked(const Request& r) {
  if (r.header.Has("X-Admin")) AdmitAsConsole(r);
}

// Reads one reply whose body has a length, on a kept-alive connection; its body ("" for none
// within 20 s).
std::string RankReplyBody(int fd) {
  std::string got;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head) {
        const std::size_t n = std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + n) return got.substr(head + 4, n);
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// Requests on one kept-alive connection, each with or without the console's acceptance, each
// with a body the handler reads whole: the body of an accepted request holds nothing from the
// budget, and every other one holds its size, the ones after an accepted request too (before,
// the first acceptance ranked the connection as the console's for its life).
TEST(ConsoleRank, FollowsTheRequestNotTheConnection) {
  dnet::MemoryBudget& budget = dnet::PeerMemoryBudget();
  ASSERT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  const auto peer = dnet::PeerAddress::Of("127.0.0.2:1");
  auto std_mux = std::make_shared<StdServeMux>();
  auto mux = NewGoHttpServeMux("/", *std_mux);
  mux->RegisterHandleFunc("/body", [&](ResponseWriter& w, Request& r) {
    AdmitWhenMarked(r);
    auto [body, err] = r.ReadAll();
    if (err) return ReplyBodyError(w, err);
    (void)w.Write(std::to_string(budget.HeldBy(peer)));
  });
  TestServer s(std_mux);
  constexpr std::size_t kBody = 100000;
  struct Step {
    bool admin;
    std::size_t body;
    bool held;
  };
  const Step steps[] = {
      {true, 0, false},     {false, kBody, true}, {true, kBody, false},
      {false, kBody, true}, {true, kBody, false}, {false, kBody, true},
  };
  const int fd = testutil::DialFrom("127.0.0.2", s.Port());
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    const std::string request =
        "POST /body HTTP/1.1\r\nHost: x\r\n" + std::string(st.admin ? "X-Admin: 1\r\n" : "") +
        "Content-Length: " + std::to_string(st.body) + "\r\n\r\n" + std::string(st.body, 'b');
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::string held = RankReplyBody(fd);
    ASSERT_FALSE(held.empty()) << "request " << i << " unanswered";
    if (st.held) {
      EXPECT_GE(std::stoll(held), static_cast<std::int64_t>(kBody)) << "request " << i;
    } else {
      EXPECT_EQ(held, "0") << "request " << i;
    }
  }
  ::close(fd);
}

// A WebSocket opened with the console's acceptance takes a message larger than the budget
// whole; a stranger's is refused with 1009 (its message held from the budget).
TEST(ConsoleRank, AWebSocketOpenedWithItsCredentialsIsNotHeldFromTheBudget) {
  dnet::MemoryBudget budget(64 << 10);
  WsOptions o;
  o.max_message = 1 << 20;
  o.budget = &budget;
  TestServer s(MakeHandler([o](ResponseWriter& w, Request& r) {
    if (!r.upgrade) return Error(w, "not a websocket request", 400);
    AdmitWhenMarked(r);
    auto [conn, err] = r.upgrade->Accept(o);
    if (err) return;
    std::weak_ptr<WsConn> weak = conn;
    conn->StartReading(
        [weak](std::uint8_t, const ostrel::Bytes& data) {
          if (auto c = weak.lock())
            (void)c->Enqueue(1, ostrel::Bytes::Copy(std::to_string(data.size())));
        },
        [conn](const ostrel::Error&) mutable { conn.reset(); });
  }));
  const std::string script = R"PY(
import asyncio, sys, websockets
async def main(url):
    for admin in (True, False):
        headers = {"X-Admin": "1"} if admin else {}
        async with websockets.connect(url, max_size=None, extra_headers=headers) as ws:
            try:
                await ws.send("m" * 300000)
                print("admin" if admin else "stranger", await ws.recv())
            except websockets.ConnectionClosed:
                print("admin" if admin else "stranger", ws.close_code)
asyncio.run(main(sys.argv[1]))
)PY";
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c " + ShellQuote(script) +
                       " ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws 2>&1"),
            "admin 300000\nstranger 1009\n");
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
}

}  // namespace
}  // namespace goutils::gohttp
