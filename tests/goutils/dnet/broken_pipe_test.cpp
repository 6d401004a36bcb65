// Writes of the raw TCP client and server into a connection whose sending side is gone, in a
// process that leaves SIGPIPE at its default action: only that connection ends, the client
// dials again and the server's other peers keep receiving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "goutils/dnet/tcp_client.h"
#include "goutils/dnet/tcp_server.h"
#include "testutil/servers.h"
#include "testutil/sigpipe_child.h"
#include "testutil/threads.h"

namespace goutils::dnet {
namespace {

using testutil::BreakOurSendingSide;
using testutil::Eventually;

// Reads n bytes, or fewer when the peer closes or 20 s pass.
std::string ReadSome(int fd, std::size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

TEST(DnetBrokenPipeChild, OnlyTheBrokenConnectionEnds) {
  PEX_SIGPIPE_CHILD_ONLY();
  // The client: its write on the broken connection fails and ends it; it dials again.
  int port = 0;
  const int listener = testutil::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  auto cli = NewTcpClt();
  std::atomic<int> connected{0}, lost{0};
  cli->RetryDelay = 100 * ostrel::kMillisecond;
  cli->AfterConnected = [&](TcpClt&) { ++connected; };
  cli->AfterDisconnected = [&](TcpClt&) { ++lost; };
  cli->SetAddress("127.0.0.1:" + std::to_string(port));
  cli->Start();
  const int first = ::accept(listener, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return connected == 1; }));
  ASSERT_TRUE(BreakOurSendingSide(first));
  EXPECT_NE(cli->Write("lost").err, nullptr);
  ASSERT_TRUE(Eventually([&] { return lost == 1; }));
  const int second = ::accept(listener, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return connected == 2; }));
  EXPECT_EQ(cli->Write("next").value, 4);
  EXPECT_EQ(ReadSome(second, 4), "next");
  cli->Stop();
  for (int fd : {first, second, listener})
    ::close(fd);

  // The server, queued and direct: the broken peer ends, the other one receives.
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "direct");
    auto srv = NewTcpServerEx("broken-pipe");
    srv->UseQueueSend = queued;
    srv->SetAddress("127.0.0.1:0");
    srv->Start();
    ASSERT_TRUE(Eventually([&] { return srv->ListenPort() > 0; }));
    const int broken = testutil::DialLoopback(srv->ListenPort());
    const int working = testutil::DialLoopback(srv->ListenPort());
    ASSERT_TRUE(Eventually([&] { return srv->GetOnlineCnt() == 2; }));
    ASSERT_TRUE(BreakOurSendingSide(broken));
    srv->Send2All("fan");
    EXPECT_EQ(ReadSome(working, 3), "fan");
    EXPECT_TRUE(Eventually([&] { return srv->GetOnlineCnt() == 1; }));
    srv->Stop();
    for (int fd : {broken, working})
      ::close(fd);
  }
  EXPECT_TRUE(testutil::SigpipeIsDefault());
}

TEST(DnetBrokenPipe, OnlyTheBrokenConnectionEnds) {
  testutil::ExpectPassesWithDefaultSigpipe("DnetBrokenPipeChild.OnlyTheBrokenConnectionEnds");
}

}  // namespace
}  // namespace goutils::dnet
