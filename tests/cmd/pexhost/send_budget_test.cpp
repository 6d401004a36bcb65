// pexhost relaying a 293 KiB/s stream through a "net.tcpsvr" of the largest send queue to 200
// strangers' clients that do not read (or read slower than the stream), beside a NAT's rovers
// and the admin's: the host holds no more for them than its send budget, lets them go, and
// the readers get every frame.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/format.h"

#include "attackers.h"
#include "paced_feed.h"
#include "program_fixture.h"
#include "relay_fixture.h"

namespace pexhost::testing {
namespace send_budget {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;
// The stream: 150 blocks of 2,000 bytes a second, 293 KiB/s.
constexpr std::size_t kBlock = 2000;
constexpr auto kEvery = std::chrono::microseconds(1'000'000 / 150);
constexpr auto kStream = 20s;
// What the process's send budget holds at most (MiB), and what the process may grow by: the
// queues' blocks cost up to twice their bytes (their records, the sanitizer's redzones), and the
// 211 connections and the stream's own blocks come beside them.
constexpr std::int64_t kSendBudget = 32;
constexpr RssBudget kPlainBudget{2 * kSendBudget + 32, 32};
constexpr const char* kNat = "127.0.0.19";

// Clients of the strangers: from `addresses` loopback addresses (127.0.1.x), `per` each, with a
// small receive buffer; each reads `rate` bytes a second (0: nothing), and none ever closes.
class Strangers {
 public:
  Strangers(int port, int addresses, int per, std::int64_t rate) : rate_(rate) {
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < per; ++i) {
        const int fd = attack::Dial(port, 4096, ostrel::Sprintf("127.0.1.%d", a + 1));
        if (fd >= 0) fds_.push_back(fd);
      }
    }
    if (rate_ > 0) reader_ = std::thread([this] { Read(); });
  }
  ~Strangers() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : fds_)
      ::close(fd);
  }
  int Dialled() const { return static_cast<int>(fds_.size()); }

 private:
  // Every 100 ms a tenth of the rate from each.
  void Read() {
    std::vector<char> buf(static_cast<std::size_t>(rate_ / 10));
    while (!stop_) {
      for (int fd : fds_)
        (void)::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  }

  const std::int64_t rate_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

struct Attack {
  const char* name;
  int addresses;
  int per;
  std::int64_t rate;  // bytes a second each strangers' client reads
};

class SendBudgetTest : public PexhostTest, public ::testing::WithParamInterface<Attack> {};

// Every rover got each frame from its first on, whole and in order, up to the last sent.
void ExpectWhole(const Rovers& rovers, std::uint32_t last, const char* who) {
  for (std::size_t i = 0; i < rovers.Size(); ++i) {
    bool torn = false;
    const std::vector<std::uint32_t> got = FrameCounters(rovers.Got(i), kBlock - 6, &torn);
    EXPECT_FALSE(torn) << who << " " << i;
    EXPECT_FALSE(rovers.Closed(i)) << who << " " << i;
    ASSERT_FALSE(got.empty()) << who << " " << i;
    EXPECT_EQ(got.back(), last) << who << " " << i;
    EXPECT_EQ(got.back() - got.front() + 1, got.size()) << who << " " << i << ": frames lost";
  }
}

TEST_P(SendBudgetTest, NonReadersHoldNoMoreThanTheBudgetAndTheReadersLoseNothing) {
  const Attack& attack = GetParam();
  TcpPacedFeed feed(kBlock);
  const int port = FreePort();
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-send"})");
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"tcpsvr","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:%d",
        "sending-max-cache":10485760}},
      {"id":"feed","type":"net.tcpclt.raw","conf":{"remoteaddr":"127.0.0.1:%d",
        "output":"tcpsvr"}}])",
                                            port, feed.Port()));
  {
    const ScopedEnv quarantine = SmallQuarantine();
    Start({"-configfile", "appconf.json"});
  }
  ASSERT_TRUE(feed.Accept(60s)) << proc_->Output();
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(port); }, 60s));

  Rovers nat(port, 10, kNat);
  Rovers admin(port, 1, attack::kAdmin);
  ASSERT_TRUE(nat.AllDialled() && admin.AllDialled());
  const Sanitizer sanitizer = SanitizerOf(bin_);
  const RssBudget budget = RssBudgetOf(kPlainBudget, sanitizer, 0, 211);
  const std::int64_t rest = attack::RssBytes(proc_->Pid());
  std::int64_t highest = 0;
  bool killed = false;
  {
    Strangers strangers(port, attack.addresses, attack.per, attack.rate);
    ASSERT_EQ(strangers.Dialled(), attack.addresses * attack.per);
    attack::RssWatch rss(proc_->Pid(), rest + 4 * budget.growth * kMiB);
    feed.Start(kEvery);
    std::this_thread::sleep_for(kStream);
    feed.Stop();
    rss.Stop();
    highest = rss.Max();
    killed = rss.Killed();
    ASSERT_FALSE(killed) << "its resident set passed 4 times its budget\n" << proc_->Output();
  }
  std::cout << attack.name << ": resident set " << rest / kMiB << " MiB at rest, highest "
            << highest / kMiB << " MiB (" << (highest - rest) / kMiB << " MiB growth, "
            << budget.growth << " allowed)\n";
  EXPECT_LE(highest - rest, budget.growth * kMiB);
  // The readers have the stream up to its last frame.
  const std::uint32_t last = feed.Sent();
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        return nat.OpenEndingWith(CounterFrame(last, kBlock - 6)) == nat.Size() &&
               admin.OpenEndingWith(CounterFrame(last, kBlock - 6)) == admin.Size();
      },
      60s));
  ExpectWhole(nat, last, "the NAT's rover");
  ExpectWhole(admin, last, "the admin's rover");
  // Counted on the server's status, and logged.
  const Reply status = Curl("-u admin:pw-send " + Url("/plug/tcpsvr/status?type=99&json=1"));
  auto count = [&](std::string_view key) {
    const std::size_t at = status.body.find(key);
    return at == std::string::npos ? -1 : std::atoll(status.body.c_str() + at + key.size());
  };
  EXPECT_GT(count("\"send-let-go-n\":"), 0) << status.body;
  EXPECT_GT(count("\"send-dropped-bytes\":"), 0) << status.body;
  EXPECT_TRUE(proc_->OutputHas("peer send budget reached")) << proc_->Output();
  EXPECT_TRUE(proc_->OutputHas("dropped as its link ended")) << proc_->Output();
}

const Attack kAttacks[] = {
    {"NonReadersFromTenAddresses", 10, 20, 0},
    {"NonReadersEachFromItsOwnAddress", 200, 1, 0},
    {"ReadersSlowerThanTheStream", 10, 20, 100 << 10},
};

INSTANTIATE_TEST_SUITE_P(Attacks, SendBudgetTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace send_budget
}  // namespace pexhost::testing
