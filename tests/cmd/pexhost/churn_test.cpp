// pexhost as a process while one address churns connections to the console's port beside
// idle connections that others hold near the descriptor limit: 19,400 addresses against 16.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iostream>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"

namespace pexhost::testing::churn {
namespace {

using namespace std::chrono_literals;

// The process's descriptor limit, and where it is under pressure (twice its reserve of a
// sixteenth below it): every take of the churner is made there.
constexpr int kLimit = 20000;
constexpr int kPressure = kLimit - kLimit / 8;
// Idle connections dialled, one per address or spread over 16; those past the reserve are
// refused.
constexpr int kDials = 19400;
constexpr int kFewAddresses = 16;
// How long the churner goes on, at least: a rate over a few seconds of a loaded machine.
constexpr auto kChurnFor = 5s;
constexpr int kProbes = 8;
constexpr const char* kChurner = "127.0.0.2";
constexpr const char* kAdminLogin = "admin:pw-churn";

// The address of the i-th idle connection among `addresses`, from 127.1.0.1 on.
std::string HolderAt(int i, int addresses) {
  const int n = i % addresses;
  return ostrel::Sprintf("127.1.%d.%d", n / 250, 1 + n % 250);
}

// Idle connections from `addresses` addresses, every other one to each port, dialled by a few
// threads at once; those the host closed are closed here too.
class IdleHolders {
 public:
  IdleHolders(int first_port, int second_port, int addresses) {
    constexpr int kThreads = 4;
    std::vector<std::vector<int>> dialled(kThreads);
    std::vector<std::thread> dialers;
    for (int t = 0; t < kThreads; ++t) {
      dialers.emplace_back([&, t] {
        for (int i = t; i < kDials; i += kThreads) {
          const int fd = attack::Dial(i % 2 ? second_port : first_port, 0, HolderAt(i, addresses));
          if (fd >= 0) dialled[t].push_back(fd);
        }
      });
    }
    for (auto& d : dialers)
      d.join();
    for (const auto& d : dialled)
      fds_.insert(fds_.end(), d.begin(), d.end());
    dialled_ = Open();
  }
  ~IdleHolders() {
    for (int fd : fds_)
      ::close(fd);
  }
  int Dialled() const { return dialled_; }
  int Open() const { return static_cast<int>(fds_.size()); }
  // Closes those the host closed; how many are left.
  int Held() {
    const std::vector<bool> closed = attack::PeerClosed(fds_);
    std::vector<int> open;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (closed[i]) {
        ::close(fds_[i]);
      } else {
        open.push_back(fds_[i]);
      }
    }
    fds_ = std::move(open);
    return Open();
  }

 private:
  std::vector<int> fds_;
  int dialled_ = 0;
};

// One address that connects to the console's port again and again, each time sending a short
// request and reading its answer, or closing at once; it closes with a reset, so its
// ports are not left waiting. Its rate is that of its best second: a burst of the machine's
// other work says nothing of the host.
struct Churn {
  int cycles = 0;
  int requests = 0;
  int answered = 0;  // served, not refused as busy
  int per_second = 0;
};

Churn ChurnFor(int port, const std::function<bool()>& more) {
  static constexpr std::string_view kRequest =
      "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  Churn churn;
  const auto t0 = attack::Clock::now();
  auto second = t0 + 1s;
  int in_second = 0;
  while (attack::Clock::now() - t0 < kChurnFor || more()) {
    if (attack::Clock::now() >= second) {
      churn.per_second = std::max(churn.per_second, in_second);
      in_second = 0;
      second += 1s;
    }
    const int fd = attack::Dial(port, 0, kChurner);
    if (fd < 0) continue;
    ++in_second;
    if (++churn.cycles % 2 == 0) {
      ++churn.requests;
      const int status =
          attack::SendAll(fd, kRequest) ? attack::StatusOf(attack::ReadUntil(fd, 10s)) : 0;
      churn.answered += status != 0 && status != 503;
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  return churn;
}

// What one run saw.
struct Outcome {
  int held = 0;
  Churn churn;
  std::chrono::milliseconds quiet{0};
  std::chrono::milliseconds bound{0};
  std::chrono::milliseconds slowest{0};
  int probes = 0;
  int failed = 0;
};

class ChurnTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every idle connection is a descriptor of this process too, and the process's limit is
    // set within this one.
    constexpr rlim_t kNeeded = std::max(kDials + 512, kLimit);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_max < kNeeded) {
      rlimit raised{kNeeded, kNeeded};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_max < kNeeded) {
      GTEST_SKIP() << "the test holds " << kDials << " connections and may open only " << r.rlim_max
                   << " descriptors (raise the hard RLIMIT_NOFILE, or run as root)";
    }
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-churn"})");
    max_files_ = kLimit;
  }

  // The connections the console's listener and the "net.tcpsvr" hold.
  int HostHeld() const {
    int held = 0;
    for (const char* path : {"/plug/status", "/plug/tcpsvr/status?type=99&json=1"}) {
      const Reply r = Curl("-u " + std::string(kAdminLogin) + " " + Url(path));
      static constexpr std::string_view kKey = "\"conn-held-n\":";
      const std::size_t at = r.body.find(kKey);
      if (at == std::string::npos) return -1;
      held += std::atoi(r.body.c_str() + at + kKey.size());
    }
    return held;
  }

  // A fresh process with a "net.tcpsvr" beside the console; the idle connections from
  // `addresses` addresses on both, then the churner and the admin's probes.
  Outcome RunWith(int addresses) {
    Outcome out;
    port_ = FreePort();
    const int tcp_port = FreePort();
    WriteFile(
        "appconf.json",
        ostrel::Sprintf(R"([{"id":"tcpsvr","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:%d"}}])",
                        tcp_port));
    Start({"-configfile", "appconf.json"});
    if (HasFatalFailure()) return out;
    EXPECT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(tcp_port); }, 60s));
    out.quiet = attack::QuietProbeMax(port_, "/plug/status", kAdminLogin);
    out.bound = attack::ProbeBound(out.quiet, SanitizerOf(bin_) == Sanitizer::kNone ? 1s : 5s);
    IdleHolders holders(port_, tcp_port, addresses);
    // Dials outrun the accepts: the host takes the rest from its backlog and closes those it
    // refuses; then it holds what is open here (and the connection that asks).
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          out.held = HostHeld() - 1;
          return out.held == holders.Held();
        },
        60s))
        << out.held << " connections held by the host, " << holders.Open() << " open here";
    {
      attack::ConsoleProbe probe(port_, "/plug/status", kAdminLogin, 250ms, out.bound + 5s);
      const auto until = attack::Clock::now() + 60s;
      out.churn =
          ChurnFor(port_, [&] { return probe.Probes() < kProbes && attack::Clock::now() < until; });
      probe.Stop();
      out.slowest = probe.Max();
      out.probes = probe.Probes();
      out.failed = probe.Failed();
    }
    std::cout << holders.Dialled() << " idle connections dialled from " << addresses
              << " addresses, " << out.held << " held; the churner: " << out.churn.cycles
              << " connections, " << out.churn.per_second << "/s at best, " << out.churn.answered
              << " of " << out.churn.requests << " requests answered; the admin: " << out.probes
              << " probes, " << out.failed << " failed, slowest " << out.slowest.count()
              << " ms (quiet " << out.quiet.count() << " ms, bound " << out.bound.count()
              << " ms)\n";
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->WaitExit(60s), 0) << proc_->Output();
    return out;
  }
};

// The heaviest address is kept as connections come and go, not found by a scan of every
// address: with one idle connection from each of 19,400 addresses past the pressure threshold,
// a churning address connects at least half as fast as beside the same connections from 16,
// and the admin is answered within its bound in both.
TEST_F(ChurnTest, ManyAddressesCostATakeNoMoreThanFew) {
  const Outcome few = RunWith(kFewAddresses);
  ASSERT_FALSE(HasFatalFailure());
  const Outcome many = RunWith(kDials);
  ASSERT_FALSE(HasFatalFailure());
  std::cout << "churn rate: " << many.churn.per_second << "/s among " << kDials << " addresses, "
            << few.churn.per_second << "/s among " << kFewAddresses
            << "; the admin's slowest answer " << many.slowest.count() << " ms and "
            << few.slowest.count() << " ms\n";
  for (const Outcome* o : {&few, &many}) {
    EXPECT_GT(o->held, kPressure) << "the churner's takes were not made under pressure";
    // The rate counts served connections. Now and then one of the churner's, not yet asking,
    // gives way to the admin's new one where no room is left.
    EXPECT_GE(10 * o->churn.answered, 9 * o->churn.requests);
    EXPECT_EQ(o->failed, 0);
    EXPECT_GE(o->probes, kProbes);
    EXPECT_LE(o->slowest, o->bound);
  }
  EXPECT_GE(2 * many.churn.per_second, few.churn.per_second);
}

}  // namespace
}  // namespace pexhost::testing::churn
