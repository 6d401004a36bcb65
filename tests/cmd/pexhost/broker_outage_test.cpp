// pexhost as a process relaying a TCP source through a broker of the test's own to TCP rovers,
// the broker stalled or gone for a while mid-stream: what the rovers miss is what the
// publishing relay counts lost on its status and logs once, and nothing they got is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "ostrel/format.h"

#include "paced_feed.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "testutil/private_net.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;
using testutil::PrivateServer;

// Frames of 512 bytes, the most a source's read hands on at once: each is one block.
constexpr std::size_t kPayload = 506;
constexpr int kRovers = 2;

// What the rovers got of the frames after the warm-up, and what the relay counted lost since.
struct Outcome {
  std::uint32_t published = 0;
  std::vector<std::uint64_t> delivered;  // per rover
  std::uint64_t lost = 0;
  bool in_order = true;  // and whole
};

class BrokerOutageTest : public PexhostTest {
 protected:
  // The relay "in" publishes the source on `topic` through the connection `conn` (its
  // pubconf without the topic), the relay "out" serves what `conn` delivers to the rovers.
  void StartRelays(const std::string& in_conn, const std::string& out_conn,
                   const std::string& topic) {
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-outage"})");
    const int rover_port = FreePort();
    WriteFile("appconf.json",
              ostrel::Sprintf(R"([
      {"id":"in","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{%s,"topic":"%s"}}},
      {"id":"out","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{%s,"topic":"%s"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                              source_.Port(), in_conn, topic, out_conn, topic, rover_port));
    Start({"-configfile", "appconf.json"});
    ASSERT_TRUE(source_.Accept(60s)) << proc_->Output();
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(rover_port); }, 60s))
        << proc_->Output();
    rovers_ = std::make_unique<Rovers>(rover_port, kRovers);
    ASSERT_TRUE(rovers_->AllDialled());
    // Frames until the rovers have the stream and the last frame sent: the counts start here.
    ASSERT_TRUE(FeedUntilEveryRoverHasSome(source_, *rovers_)) << proc_->Output();
    warm_ = source_.Frames();
    ASSERT_TRUE(testutil::Eventually([&] { return AllGot(warm_); }, 60s)) << proc_->Output();
    lost_before_ = CountedLost(InStatus());
  }

  // The publishing relay's status page.
  std::string InStatus() {
    return Curl("-u admin:pw-outage " + Url("/plug/in/status?type=99&json=1")).body;
  }

  // A frame every 100 ms, as a source of 10 blocks a second, for `span`.
  void Feed(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE(source_.SendFrame());
      std::this_thread::sleep_for(100ms);
    }
  }

  // The frames a rover got; a torn one is noted.
  std::vector<std::uint32_t> Counters(std::size_t rover) {
    bool torn = false;
    std::vector<std::uint32_t> got = FrameCounters(rovers_->Got(rover), kPayload, &torn);
    torn_ = torn_ || torn;
    return got;
  }

  // Whether every rover got frame `n`.
  bool AllGot(std::uint32_t n) {
    for (std::size_t i = 0; i < rovers_->Size(); ++i) {
      const std::vector<std::uint32_t> got = Counters(i);
      if (std::find(got.begin(), got.end(), n) == got.end()) return false;
    }
    return true;
  }

  // Once every rover has the last frame sent, or the frames they miss are counted lost: the
  // frames after the warm-up, and the losses counted since.
  Outcome Settle() {
    Outcome out;
    out.published = source_.Frames() - warm_;
    auto read = [&] {
      out.lost = CountedLost(InStatus()) - lost_before_;
      out.delivered.clear();
      out.in_order = true;
      for (std::size_t i = 0; i < rovers_->Size(); ++i) {
        const std::vector<std::uint32_t> got = Counters(i);
        out.in_order =
            out.in_order && !torn_ && std::is_sorted(got.begin(), got.end(), std::less_equal<>());
        out.delivered.push_back(static_cast<std::uint64_t>(
            std::count_if(got.begin(), got.end(), [&](std::uint32_t n) { return n > warm_; })));
      }
    };
    (void)testutil::Eventually(
        [&] {
          read();
          if (AllGot(source_.Frames())) return true;
          for (std::uint64_t d : out.delivered)
            if (d + out.lost < out.published) return false;
          return true;
        },
        120s);
    read();
    return out;
  }

  AttackSource source_{kPayload};
  std::unique_ptr<Rovers> rovers_;
  std::uint32_t warm_ = 0;
  std::uint64_t lost_before_ = 0;
  bool torn_ = false;
};

// Pattern subscriptions the Redis server on 127.0.0.1:port holds (PUBSUB NUMPAT), -1 when it
// does not answer.
int PatternSubscriptions(int port) {
  const int fd = testutil::DialLoopback(port);
  if (fd < 0) return -1;
  std::string reply;
  if (attack::SendAll(fd, "*2\r\n$6\r\nPUBSUB\r\n$6\r\nNUMPAT\r\n", 5s)) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.starts_with(":") ? std::atoi(reply.c_str() + 1) : -1;
}

std::string Report(const Outcome& o) {
  std::string text =
      ostrel::Sprintf("published %d, counted lost %d, delivered", o.published, o.lost);
  for (std::uint64_t d : o.delivered)
    text += ostrel::Sprintf(" %d", d);
  return text;
}

// mosquitto stopped for 30 s mid-stream: the links stay, every block made meanwhile waits
// and reaches the rovers late and in order, and none is counted lost. The publishing relay
// writes past what the stopped broker's socket takes, so the broker's window stays closed for
// most of the stall: in a network namespace of its own, where receive buffers are 8 KiB (the
// relay keeps at most the broker's receive maximum, 20 blocks of about 530 bytes, unanswered:
// 10 KiB, far less than the system's usual 128 KiB).
TEST_F(BrokerOutageTest, ABrokerStalledForThirtySecondsCostsTheRoversNothing) {
  PEX_IN_PRIVATE_NET();
  ASSERT_TRUE(testutil::Shell("echo '4096 8192 8192' > /proc/sys/net/ipv4/tcp_rmem"));
  const std::filesystem::path dir = Path("broker");
  std::filesystem::create_directories(dir);
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.string());
  ASSERT_TRUE(broker.Start());
  const std::string topic = "stall/" + std::to_string(port_);
  StartRelays(ostrel::Sprintf(R"("conntype":"mqtt","connstr":"%s","clientid":"in-%d","qos":"1")",
                              broker.Addr(), port_),
              ostrel::Sprintf(R"("conntype":"mqtt","connstr":"%s","clientid":"out-%d")",
                              broker.Addr(), port_),
              topic);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  Feed(10s);
  // The broker's window is closed: bytes of the relay wait that its system does not take.
  std::uint64_t waiting = 0;
  for (const testutil::TcpEntry& e : testutil::TcpSocketsTo("127.0.0.1", broker.Port()))
    waiting = std::max(waiting, e.tx_queue);
  EXPECT_GT(waiting, 0u);
  Feed(20s);
  ASSERT_TRUE(broker.Signal(SIGCONT));
  Feed(2s);

  const Outcome o = Settle();
  std::cout << "[ stall    ] " << Report(o) << "\n";
  EXPECT_TRUE(o.in_order);
  for (std::uint64_t d : o.delivered)
    EXPECT_EQ(d + o.lost, o.published) << Report(o) << "\n" << InStatus();
  EXPECT_EQ(o.lost, 0u) << InStatus();
  EXPECT_TRUE(LogLines("]发布失败:").empty()) << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// redis-server gone for a few seconds mid-stream: the blocks made meanwhile are lost, each
// counted once on the publishing relay's status, and the outage is logged once as it begins and
// once, with its count, when the server is back.
TEST_F(BrokerOutageTest, ARedisOutageIsCountedAndLoggedOnce) {
  const std::filesystem::path dir = Path("redis");
  std::filesystem::create_directories(dir);
  PrivateServer redis(PrivateServer::Kind::kRedis, dir.string());
  ASSERT_TRUE(redis.Start());
  const std::string conn = ostrel::Sprintf(R"("conntype":"redis","connstr":"%s")", redis.Addr());
  StartRelays(conn, conn, "outage-" + std::to_string(port_));
  if (HasFatalFailure()) return;

  redis.Stop();
  // Until blocks are counted lost, then a second more.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        Feed(500ms);
        return CountedLost(InStatus()) > lost_before_ + 5;
      },
      60s))
      << InStatus();
  Feed(1s);
  ASSERT_TRUE(redis.Start());
  // Nothing is fed until the other relay's subscription is back at the server: a block
  // published before it would reach nobody, no loss of the publisher's. From here on every
  // block either reaches the rovers or is counted.
  ASSERT_TRUE(testutil::Eventually([&] { return PatternSubscriptions(redis.Port()) > 0; }, 60s))
      << proc_->Output();
  const std::uint32_t back = source_.Frames();
  // Until the rovers get the stream again.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        Feed(200ms);
        for (std::size_t i = 0; i < rovers_->Size(); ++i) {
          const std::vector<std::uint32_t> got = Counters(i);
          if (got.empty() || got.back() <= back) return false;
        }
        return true;
      },
      60s))
      << InStatus();

  const Outcome o = Settle();
  std::cout << "[ outage   ] " << Report(o) << "\n";
  EXPECT_TRUE(o.in_order);
  EXPECT_GT(o.lost, 5u);
  // Every block a rover misses is counted, and none counted reached it.
  for (std::uint64_t d : o.delivered)
    EXPECT_EQ(d + o.lost, o.published) << Report(o);
  const std::string line = "[" + redis.Addr() + "]发布失败:";
  // Its first loss; an outage of more than 10 s would be logged again meanwhile ("so far").
  EXPECT_EQ(BurstsBegun(line), 1u) << proc_->Output();
  EXPECT_EQ(
      LogLines(ostrel::Sprintf("%s%d lost in all until the server answered again", line, o.lost))
          .size(),
      1u)
      << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// mosquitto stopped while the relay publishes 2,000-byte blocks at 293 KiB/s (each block one
// Redis message of the source): every block a rover misses is counted lost on the publishing
// relay's status, and no block is counted that a rover got.
TEST_F(BrokerOutageTest, BlocksLostToAStoppedBrokerAreCountedExactly) {
  std::string redis;
  PEX_SHARED_SERVER_OR_SKIP(redis, "PEX_REDIS_ADDR");
  const std::filesystem::path dir = Path("broker");
  std::filesystem::create_directories(dir);
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.string());
  ASSERT_TRUE(broker.Start());
  constexpr std::size_t kFrame = 2000;
  const std::string topic = "fast/" + std::to_string(port_);
  const std::string channel = "fast/" + std::to_string(::getpid()) + "/" + std::to_string(port_);
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-outage"})");
  const int rover_port = FreePort();
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"in","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"redis","connstr":"%s","topic":"%s"},
        "pubconf":{"conntype":"mqtt","connstr":"%s","clientid":"in-%d","qos":"1","topic":"%s"}}},
      {"id":"out","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"mqtt","connstr":"%s","clientid":"out-%d","topic":"%s"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                                            redis, channel, broker.Addr(), port_, topic,
                                            broker.Addr(), port_, topic, rover_port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(rover_port); }, 60s))
      << proc_->Output();
  rovers_ = std::make_unique<Rovers>(rover_port, kRovers);
  ASSERT_TRUE(rovers_->AllDialled());
  RedisPacedFeed feed(redis, channel, kFrame);
  feed.Start(std::chrono::microseconds(1'000'000 * kFrame / (293 * 1024)));
  const auto counters = [&](std::size_t rover) {
    bool torn = false;
    std::vector<std::uint32_t> got = FrameCounters(rovers_->Got(rover), kFrame - 6, &torn);
    torn_ = torn_ || torn;
    return got;
  };
  // Until every rover has the stream: the counts start after the last frame sent then.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (std::size_t i = 0; i < rovers_->Size(); ++i)
          if (counters(i).empty()) return false;
        return true;
      },
      60s))
      << proc_->Output();
  const std::uint32_t warm = feed.Sent();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (std::size_t i = 0; i < rovers_->Size(); ++i) {
          const auto got = counters(i);
          if (got.empty() || got.back() < warm) return false;
        }
        return true;
      },
      60s));
  const std::uint64_t lost_before = CountedLost(InStatus());

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(broker.Signal(SIGCONT));
  std::this_thread::sleep_for(2s);
  feed.Stop();
  const std::uint32_t published = feed.Sent() - warm;

  std::uint64_t lost = 0;
  std::vector<std::uint64_t> delivered(rovers_->Size());
  const auto read = [&] {
    lost = CountedLost(InStatus()) - lost_before;
    for (std::size_t i = 0; i < rovers_->Size(); ++i) {
      const auto got = counters(i);
      delivered[i] = static_cast<std::uint64_t>(
          std::count_if(got.begin(), got.end(), [&](std::uint32_t n) { return n > warm; }));
    }
  };
  (void)testutil::Eventually(
      [&] {
        read();
        for (std::uint64_t d : delivered)
          if (d + lost != published) return false;
        return true;
      },
      120s);
  read();
  std::string report = ostrel::Sprintf("published %d, counted lost %d, delivered", published, lost);
  for (std::uint64_t d : delivered)
    report += ostrel::Sprintf(" %d", d);
  std::cout << "[ 2000 B   ] " << report << "\n";
  EXPECT_FALSE(torn_);
  EXPECT_GT(lost, 0u) << report;
  for (std::uint64_t d : delivered)
    EXPECT_EQ(d + lost, published) << report << "\n" << InStatus();
  // Logged once as the losses began (a stop of more than 10 s is logged again meanwhile, "so
  // far") and once with their count when the broker took blocks again.
  const std::string line = "[" + broker.Addr() + "]发布失败:";
  EXPECT_EQ(BurstsBegun(line), 1u) << proc_->Output();
  EXPECT_EQ(
      LogLines(ostrel::Sprintf("%s%d lost in all until the broker answered again", line, lost))
          .size(),
      1u)
      << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
