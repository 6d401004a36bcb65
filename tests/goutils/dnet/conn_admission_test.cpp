// Admission of accepted connections: the descriptor reserve that peers leave to the console
// and to the process's own descriptors, the per-address cap, and both at a real descriptor
// limit with the HTTP server (the console's listener) beside a raw TCP server.
#include "goutils/dnet/conn_admission.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "goutils/dnet/tcp_server.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "testutil/descriptors.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace goutils::dnet {
namespace {

using testutil::EndChild;

using Reserve = ConnAdmission::Reserve;

TEST(ConnAdmission, PeersLeaveTheReserveAndTheConsoleHalfOfIt) {
  struct Case {
    std::int64_t limit, fd;
    Reserve reserve;
    bool admitted;
  };
  const Case cases[] = {
      // At 1024 the reserve is 64: peers stop at 960, the console at 992.
      {1024, 959, Reserve::kPeers, true},
      {1024, 960, Reserve::kPeers, false},
      {1024, 960, Reserve::kConsole, true},
      {1024, 991, Reserve::kConsole, true},
      {1024, 992, Reserve::kConsole, false},
      // Small limits keep 32.
      {100, 67, Reserve::kPeers, true},
      {100, 68, Reserve::kPeers, false},
      {100, 83, Reserve::kConsole, true},
      {100, 84, Reserve::kConsole, false},
      // Large ones a sixteenth.
      {65536, 61439, Reserve::kPeers, true},
      {65536, 61440, Reserve::kPeers, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnAdmission::WithinReserve(c.fd, c.limit, c.reserve), c.admitted)
        << c.limit << " " << c.fd << " " << static_cast<int>(c.reserve);
  }
  EXPECT_EQ(DefaultConnsPerAddress(1024), 128);
  EXPECT_EQ(DefaultConnsPerAddress(65536), 8192);
  EXPECT_EQ(DefaultConnsPerAddress(64), 16);
}

TEST(ConnAdmission, AnAddressPastItsCapIsRefusedAndOthersAreNot) {
  ConnAdmission a("test", Reserve::kPeers, "max-conn-per-addr");
  a.SetMaxPerAddress(2);
  const int fd = 3;  // far below any limit
  std::vector<ShareLease> held(2);
  ASSERT_TRUE(a.Admit(fd, "10.0.0.1:1000", held[0]));
  ASSERT_TRUE(a.Admit(fd, "10.0.0.1:1001", held[1]));
  ShareLease more;
  EXPECT_FALSE(a.Admit(fd, "10.0.0.1:1002", more));
  EXPECT_FALSE(a.Admit(fd, "[::ffff:10.0.0.1]:1003", more)) << "the same address over IPv6";
  EXPECT_TRUE(a.Admit(fd, "10.0.0.2:1000", more));
  EXPECT_EQ(a.Refused(), 2u);
  held[0].Release();
  ShareLease again;
  EXPECT_TRUE(a.Admit(fd, "10.0.0.1:1004", again));
  a.SetMaxPerAddress(0);
  EXPECT_EQ(a.MaxPerAddress(1024), 128) << "0 is the default";
}

TEST(ConnAdmission, RoomIsPlentyBelowTwiceTheReserveShortToItAndNonePast) {
  struct Case {
    std::int64_t fd;
    Reserve reserve;
    Room room;
  };
  // At 1024 the reserve is 64: pressure from 896; peers have none left from 960, the console
  // from 992.
  const Case cases[] = {
      {895, Reserve::kPeers, Room::kPlenty},  {896, Reserve::kPeers, Room::kShort},
      {959, Reserve::kPeers, Room::kShort},   {960, Reserve::kPeers, Room::kNone},
      {960, Reserve::kConsole, Room::kShort}, {992, Reserve::kConsole, Room::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnAdmission::RoomAt(c.fd, 1024, c.reserve), c.room)
        << c.fd << " " << static_cast<int>(c.reserve);
  }
}

// Listeners of the process: one address past its floor while descriptors are plenty, then a
// lighter address on another listener served past the reserve, to the last descriptor, as the
// heaviest's two newest connections yield; the heavy address itself is refused there.
TEST(ConnAdmission, PastTheReserveTheHeaviestAddressYieldsOnAnyListener) {
  ConnAdmission rovers("rovers", Reserve::kPeers, "maxconnperaddr");
  ConnAdmission console("console", Reserve::kConsole, "max-conn-per-addr");
  const std::int64_t limit = DescriptorLimit();
  const std::int64_t floor = DefaultConnsPerAddress(limit);
  const int plenty = 3, none = static_cast<int>(limit) - 1;
  std::vector<ShareLease> nat(static_cast<std::size_t>(floor) + 8);
  std::vector<std::shared_ptr<int>> closed;
  for (std::size_t i = 0; i < nat.size(); ++i) {
    ASSERT_TRUE(rovers.Admit(plenty, "10.9.0.1:" + std::to_string(1000 + i), nat[i])) << i;
    closed.push_back(std::make_shared<int>(0));
    nat[i].OnYield([c = closed.back()] { ++*c; }, ShareHolder::kStreaming);
  }
  ShareLease admin;
  EXPECT_TRUE(console.Admit(none, "10.9.0.2:1", admin));
  EXPECT_EQ(*closed.back(), 1) << "the newest connection of the heaviest address";
  EXPECT_EQ(*closed[closed.size() - 2], 1) << "and the one before it";
  EXPECT_EQ(rovers.Yielded(), 2u);
  EXPECT_EQ(console.Yielded(), 0u);
  ShareLease more;
  EXPECT_FALSE(rovers.Admit(none, "10.9.0.1:9", more));
  EXPECT_FALSE(console.Admit(none, "10.9.0.1:9", more));
  int yields = 0;
  for (const auto& c : closed)
    yields += *c;
  EXPECT_EQ(yields, 2);
}

// What peers leave to the console is for its own pages: connections of light addresses
// admitted there yield to a newcomer however busy they are, where within their floors they
// would be kept; the admin's new connection is served.
TEST(ConnAdmission, ConnectionsInTheConsolesDescriptorsYieldToANewcomerHoweverBusy) {
  ConnAdmission console("console", Reserve::kConsole, "max-conn-per-addr");
  const std::int64_t limit = DescriptorLimit();
  const int band = static_cast<int>(limit - DescriptorReserve(limit)) + 1;
  std::vector<ShareLease> busy(4);
  std::vector<std::shared_ptr<int>> closed;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    ASSERT_TRUE(
        console.Admit(band + static_cast<int>(i), "10.8.0." + std::to_string(i) + ":1", busy[i]));
    closed.push_back(std::make_shared<int>(0));
    busy[i].OnYield([c = closed.back()] { ++*c; }, ShareHolder::kAnswering);
  }
  ShareLease admin;
  EXPECT_TRUE(console.Admit(static_cast<int>(limit) - 1, "10.8.1.1:1", admin));
  EXPECT_EQ(*closed[0], 1) << "the oldest of them";
  EXPECT_EQ(console.Yielded(), 1u);
}

// The listeners of the children: the HTTP server (the console's listener), which answers "ok"
// at /ok, beside a raw TCP server.
struct HttpBesideTcp {
  explicit HttpBesideTcp(const char* tcp_name) : tcp(NewTcpServerEx(tcp_name)) {
    mux->RegisterHandleFunc(
        "/ok", [](gohttp::ResponseWriter& w, gohttp::Request&) { (void)w.Write("ok"); });
  }
  // Starts the raw TCP server; false if it does not listen.
  bool Listen() {
    tcp->SetAddress("127.0.0.1:0");
    tcp->Start();
    return testutil::Eventually([&] { return tcp->ListenPort() > 0; });
  }
  // What the HTTP server answers GET /ok on the connection, which it closes after.
  static std::string GetOk(int fd) {
    const std::string get = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (::write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) return reply;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<std::size_t>(n));
    return reply;
  }
  static bool IsOk(const std::string& reply) {
    return reply.starts_with("HTTP/1.1 200") && reply.ends_with("ok");
  }

  std::shared_ptr<gohttp::StdServeMux> std_mux = std::make_shared<gohttp::StdServeMux>();
  std::shared_ptr<gohttp::GoHttpServeMux> mux = gohttp::NewGoHttpServeMux("/", *std_mux);
  gohttp::testing::TestServer http{std_mux};
  std::shared_ptr<TcpServer> tcp;
};

// Lowers the soft descriptor limit to what is open and 200 more, a limit whose reserve is 32:
// peers stop at limit - 32, the console at limit - 16. The limit, or -1.
int LimitWithAReserveOf32() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  const int limit = testutil::OpenDescriptors() + 200;
  r.rlim_cur = static_cast<rlim_t>(limit);
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0 && DescriptorReserve(limit) == 32 ? limit : -1;
}

// The first free descriptor to fill up to so that `open` descriptors are open once every one
// below it is taken: what is open above it counts too (the death test's pipe, descriptors a
// parent left open).
int FillUpToOpen(int open) {
  std::vector<int> above;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) above.push_back(std::atoi(e->d_name));
    ::closedir(d);
  }
  for (int next = open; next > 0; --next) {
    const auto high = std::count_if(above.begin(), above.end(), [&](int fd) { return fd >= next; });
    if (next + high == open) return next;
  }
  return -1;
}

// In a child: a raw TCP server and the HTTP server listen while the next descriptors lie at
// the reserve's edge. A peer is given the last descriptor peers may take (the process's own,
// counted near the threshold, and the peer's are then limit - 33), the next peer is refused,
// and the console's listener still takes the same descriptors.
void ReserveAtTheLimit() {
  HttpBesideTcp servers("reserve");
  auto& tcp = servers.tcp;
  std::atomic<int> conns{0};
  tcp->OnConnEvent = [&](TcpServerClientConnection&) { conns++; };
  if (!servers.Listen()) EndChild(2);
  const int limit = LimitWithAReserveOf32();
  if (limit < 0) EndChild(3);
  // limit - 34 open, the client's socket the next, and the accepted one the last peers may take.
  const int next = FillUpToOpen(limit - 34);
  if (next < 0) EndChild(4);
  testutil::DescriptorsUpTo taken(next);
  const int last = testutil::DialFrom("127.0.0.2", tcp->ListenPort());
  if (last < 0) EndChild(4);
  if (!testutil::Eventually([&] { return conns.load() == 1 || tcp->RefusedConns() > 0; })) {
    EndChild(5);
  }
  if (tcp->RefusedConns() != 0) EndChild(6);
  const int peer = testutil::DialFrom("127.0.0.2", tcp->ListenPort());
  if (peer < 0) EndChild(7);
  if (!testutil::Eventually([&] { return tcp->RefusedConns() == 1; })) EndChild(8);
  char c;
  if (::read(peer, &c, 1) > 0 || conns.load() != 1) EndChild(9);
  ::close(peer);
  // The console's listener still takes the same descriptors.
  const int admin = testutil::DialFrom("127.0.0.3", servers.http.Port());
  if (admin < 0) EndChild(10);
  const std::string reply = HttpBesideTcp::GetOk(admin);
  ::close(admin);
  if (!HttpBesideTcp::IsOk(reply)) {
    std::fprintf(stderr, "reply: %s\n", reply.c_str());
    EndChild(11);
  }
  if (servers.http.Serv().RefusedConns() != 0) EndChild(12);
  ::close(last);
  tcp->Stop();
  EndChild(0);
}

TEST(ConnAdmission, TheReserveRefusesPeersAndKeepsTheConsolesListenerAccepting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReserveAtTheLimit(), ::testing::ExitedWithCode(0), "");
}

// In a child: past the peers' reserve, a lighter address dials the raw TCP server while a
// heavier one's HTTP connection has just been accepted and sent nothing yet. The new connection
// has as long as a stalled one waits to send its head: it is not cut for the lighter address
// (which is refused: all else streams) and is answered.
void NewConnectionIsNotCutBeforeItsHead() {
  HttpBesideTcp servers("streams");
  auto& tcp = servers.tcp;
  auto& http = servers.http;
  if (!servers.Listen()) EndChild(2);
  // The heavier address's streams.
  std::vector<int> streams;
  for (int i = 0; i < 3; ++i)
    streams.push_back(testutil::DialFrom("127.0.0.4", tcp->ListenPort()));
  if (!testutil::Eventually([&] { return tcp->HeldConns() == 3; })) EndChild(3);
  const int limit = LimitWithAReserveOf32();
  if (limit < 0) EndChild(4);
  testutil::DescriptorsUpTo taken(limit - 28);
  // A machine that stalls past the wait between the two dials makes the new connection stalled
  // indeed: tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto dialled = std::chrono::steady_clock::now();
    const int fresh = testutil::DialFrom("127.0.0.4", http.Port());
    // The listener admits one accepted connection after the other: once the next is held, the
    // first is started and may be told to yield.
    const int next = testutil::DialFrom("127.0.0.4", http.Port());
    if (fresh < 0 || next < 0) EndChild(5);
    if (!testutil::Eventually([&] { return http.Serv().HeldConns() == 2; })) EndChild(6);
    const std::uint64_t refused = tcp->RefusedConns(), yielded = http.Serv().YieldedConns();
    const int light = testutil::DialFrom("127.0.0.5", tcp->ListenPort());
    if (light < 0) EndChild(7);
    if (!testutil::Eventually([&] {
          return tcp->RefusedConns() > refused || http.Serv().YieldedConns() > yielded;
        })) {
      EndChild(8);
    }
    ::close(light);
    const bool in_time = std::chrono::steady_clock::now() - dialled < ShareHolder::kStalledAfter;
    const std::string reply = HttpBesideTcp::GetOk(fresh);
    ::close(fresh);
    ::close(next);
    if (!testutil::Eventually([&] { return http.Serv().HeldConns() == 0; })) EndChild(9);
    if (HttpBesideTcp::IsOk(reply)) EndChild(0);
    if (in_time) {
      std::fprintf(stderr, "cut before its head: yielded %llu, reply: %s\n",
                   static_cast<unsigned long long>(http.Serv().YieldedConns()), reply.c_str());
      EndChild(10);
    }
  }
  EndChild(11);
}

TEST(ConnAdmission, ANewConnectionIsNotCutForALighterAddressBeforeItSendsItsHead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewConnectionIsNotCutBeforeItsHead(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace goutils::dnet
