// Writes of the TCP client and server engines into a connection whose sending side is gone,
// in a process that leaves SIGPIPE at its default action: only that connection ends, the
// client dials again and the server's other peers keep receiving.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "sp/natstcpclient/tcp_client.h"
#include "sp/natstcpclient/tcp_peer.h"
#include "sp/natstcpserver/tcp_server.h"
#include "testutil/sigpipe_child.h"
#include "testutil/threads.h"

namespace sp::natstcpclient {
namespace {

using namespace std::chrono_literals;
using tcptest::Listener;
using tcptest::Sock;
using testutil::BreakOurSendingSide;
using testutil::Eventually;

TEST(TcpBrokenPipeChild, OnlyTheBrokenConnectionEnds) {
  PEX_SIGPIPE_CHILD_ONLY();
  // The client engine: its write on the broken connection ends it, and it dials again.
  Listener listener;
  ClientOptions o;
  o.Addr = listener.addr();
  o.RetryDelay = 100ms;
  auto cli = std::make_shared<TcpClient>(o);
  std::atomic<int> connected{0}, lost{0};
  cli->OnConnected = [&](TcpClient&) { ++connected; };
  cli->OnDisconnected = [&](TcpClient&, std::string_view) { ++lost; };
  ASSERT_EQ(cli->CheckStart(), nullptr);
  Sock first = listener.Accept();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Eventually([&] { return connected == 1; }));
  ASSERT_TRUE(BreakOurSendingSide(first.fd()));
  EXPECT_EQ(cli->Write(ostrel::ByteView("lost")).value, 4);
  ASSERT_TRUE(Eventually([&] { return lost == 1; }));
  Sock second = listener.Accept();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(Eventually([&] { return connected == 2; }));
  // What the broken connection could not take goes out first on the new one.
  EXPECT_EQ(cli->Write(ostrel::ByteView("next")).value, 4);
  EXPECT_EQ(second.Read(8), "lostnext");
  EXPECT_EQ(cli->Close(), nullptr);

  // The server engine: a fan-out reaches the peer whose connection works; the broken one
  // is cut.
  natstcpserver::ServerOptions so;
  const int port = tcptest::FreePort();
  so.Addr = "127.0.0.1:" + std::to_string(port);
  so.Network = "tcp4";
  auto srv = std::make_shared<natstcpserver::TcpServer>(so);
  ASSERT_EQ(srv->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return !srv->ListenAddr().empty(); }));
  Sock broken = tcptest::Dial(port);
  Sock working = tcptest::Dial(port);
  ASSERT_TRUE(broken.ok() && working.ok());
  ASSERT_TRUE(Eventually([&] { return srv->GetOnline() == 2; }));
  ASSERT_TRUE(Eventually([&] { return BreakOurSendingSide(broken.fd()); }));
  srv->RangeClients([](natstcpserver::Client& c) { (void)c.PostBuf(ostrel::ByteView("fan")); });
  EXPECT_EQ(working.Read(3), "fan");
  EXPECT_TRUE(Eventually([&] { return srv->GetOnline() == 1; }));
  EXPECT_EQ(srv->Close(), nullptr);
  EXPECT_TRUE(testutil::SigpipeIsDefault());
}

TEST(TcpBrokenPipe, OnlyTheBrokenConnectionEnds) {
  testutil::ExpectPassesWithDefaultSigpipe("TcpBrokenPipeChild.OnlyTheBrokenConnectionEnds");
}

}  // namespace
}  // namespace sp::natstcpclient
