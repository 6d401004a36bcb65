// pexhost as a process whose console strangers guess at: their failures hold logins from their
// own address, /64 and network only, the day's logins outlive a restart, a reverse proxy's own
// users are no logins of the console's, and a held login is logged with the count it waits on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "pw-logins";

// Wrong passwords on the console's page, each on a connection of its own from the next address
// `address_of` gives: the first `burst` as fast as they are answered, then `per_second`, at most
// 64 waiting at once. Counts by network (the address's first two numbers) the guesses judged
// (401) and held (429).
class PacedGuesser : public attack::Looper {
 public:
  PacedGuesser(int port, std::function<std::string(int)> address_of, int burst, double per_second)
      : port_(port), address_of_(std::move(address_of)), burst_(burst), per_second_(per_second) {
    Start([this] { Step(); });
  }
  ~PacedGuesser() { Stop(); }
  int Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // By network: guesses answered 401, and 429.
  std::map<std::string, std::pair<int, int>> ByNetwork() const {
    std::lock_guard lock(mu_);
    return by_network_;
  }
  int Others() const {
    std::lock_guard lock(mu_);
    return others_;
  }
  // Guesses a second since the burst was answered.
  double Pace() const {
    std::lock_guard lock(mu_);
    const double secs = std::chrono::duration<double>(last_ - burst_done_).count();
    return secs > 0 ? (answered_ - burst_) / secs : 0;
  }

 private:
  static constexpr std::size_t kFlying = 64;

  void Step() {
    const auto now = attack::Clock::now();
    int due = burst_;
    if (burst_answered_) {
      due +=
          static_cast<int>(std::chrono::duration<double>(now - paced_from_).count() * per_second_);
    }
    while (flying_.size() < kFlying && sent_ < due) {
      const std::string from = address_of_(sent_++);
      const std::string network = from.substr(0, from.find('.', from.find('.') + 1));
      if (!flying_.Send(port_, from, network)) Answer(network, 0);
    }
    if (flying_.empty()) {
      std::this_thread::sleep_for(1ms);
      return;
    }
    flying_.Poll(5ms, [this](const std::string& network, int status) { Answer(network, status); });
  }
  void Answer(const std::string& network, int status) {
    std::lock_guard lock(mu_);
    ++answered_;
    last_ = attack::Clock::now();
    by_network_[network].first += status == 401;
    by_network_[network].second += status == 429;
    others_ += status != 401 && status != 429;
    if (answered_ == burst_) {
      burst_done_ = last_;
      paced_from_ = last_;
      burst_answered_ = true;
    }
  }

  const int port_;
  const std::function<std::string(int)> address_of_;
  const int burst_;
  const double per_second_;
  // Of the guesser's thread.
  int sent_ = 0;
  attack::GuessesInFlight<std::string> flying_;

  mutable std::mutex mu_;
  std::atomic<bool> burst_answered_{false};
  attack::Clock::time_point paced_from_{}, burst_done_{}, last_{};
  int answered_ = 0, others_ = 0;
  std::map<std::string, std::pair<int, int>> by_network_;
};

// The `i`th address of strangers spread over ten /16s, none the admin's (127.0.0.0/16).
std::string Stranger(int i) {
  return ostrel::Sprintf("127.%d.%d.%d", 10 + i % 10, (i / 10 >> 7) & 255, 1 + (i / 10 & 127));
}

// The `i`th of 41 addresses of the admin's own /16.
std::string Neighbour(int i) {
  return ostrel::Sprintf("127.0.1.%d", 1 + i % 41);
}

class ConsoleLoginsTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", ostrel::Sprintf(R"({"webctrl.auth-password":"%s"})", kPassword));
  }
  // The status of a console page asked from `from` with `userpass`.
  int Login(std::string_view from, std::string_view userpass = {}) {
    const std::string creds =
        userpass.empty() ? "admin:" + std::string(kPassword) : std::string(userpass);
    return Curl("--interface " + std::string(from) + " -u " + creds + " " + Url("/plug/status"))
        .status;
  }
  std::int64_t FailedLogins() {
    const std::string page =
        Curl("--interface 127.0.0.1 -u admin:" + std::string(kPassword) + " " + Url("/plug/status"))
            .body;
    const std::size_t at = page.find("\"auth-fail-n\":");
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + 14);
  }
  void Stop() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
  }
  // Declares a file server of "pub/" (with "pub/a.txt") at "/files/" in "appconf.json" and
  // starts the host on it.
  void StartWithFileServer() {
    std::filesystem::create_directories(Dir() / "pub");
    WriteFile("pub/a.txt", "file");
    WriteFile(
        "appconf.json",
        R"([{"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}}])");
    Start({"-configfile", "appconf.json"});
  }
};

// Strangers guess from fresh addresses of ten /16s: 1,100 at once, then 2 or 400 a second. The
// admin, who has not logged in since the host started, tries from its own /16: its first try is
// answered 200 whatever their pace, and each of their networks had no more guesses judged than
// its budget (200, then 20 a minute). Before, a count over all clients held every login from an
// address that had not logged in within the day once strangers anywhere had failed 1,000 times.
TEST_F(ConsoleLoginsTest, StrangersInOtherNetworksNeverHoldTheAdminsFirstLogin) {
  for (const double per_second : {2.0, 400.0}) {
    Start();
    const auto began = attack::Clock::now();
    PacedGuesser strangers(port_, Stranger, 1100, per_second);
    ASSERT_TRUE(testutil::Eventually([&] { return strangers.Answered() >= 1100; }, 120s))
        << strangers.Answered();
    const int paced = static_cast<int>(per_second * 10);
    ASSERT_TRUE(testutil::Eventually([&] { return strangers.Answered() >= 1100 + paced; }, 120s))
        << strangers.Answered();
    const auto t0 = attack::Clock::now();
    const int first = Login(attack::kAdmin);
    const double took = std::chrono::duration<double>(attack::Clock::now() - t0).count();
    strangers.Stop();
    const double minutes = std::chrono::duration<double>(attack::Clock::now() - began).count() / 60;
    std::string networks;
    int judged = 0, held = 0;
    for (const auto& [net, counts] : strangers.ByNetwork()) {
      networks += ostrel::Sprintf(" %s: %d/%d", net, counts.first, counts.second);
      judged += counts.first;
      held += counts.second;
      // The network's budget at once, then 20 a minute.
      EXPECT_LE(counts.first, 200 + static_cast<int>(20 * minutes) + 1) << net;
    }
    std::cout << per_second << " a second (" << strangers.Pace()
              << " after the burst): " << strangers.Answered() << " guesses, " << judged
              << " judged, " << held << " held; the admin's first try " << first << " in " << took
              << " s; judged/held by network" << networks << "\n";
    EXPECT_EQ(first, 200) << per_second << " a second";
    EXPECT_EQ(strangers.Others(), 0);
    Stop();
  }
}

// The admin logs in; the host is started again (an upgrade, a crash) while a neighbour keeps
// the admin's network at its budget: the admin's address, which logged in within the day, is
// answered 200 at its first try, as before the restart; an address new to the console is held
// with the neighbour. A broken list of logins: the host starts, warns, and the admin is held as
// a new address is. The list is the host's: no file server serves it, by a copy's name or a link.
TEST_F(ConsoleLoginsTest, TheDaysLoginsOutliveARestart) {
  StartWithFileServer();
  ASSERT_EQ(Login(attack::kAdmin), 200);
  const std::string kept = Path("webctrl.logins");
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(kept); }, 10s));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(testutil::ReadWholeFile(kept).find("\n127.0.0.1 "), std::string::npos)
      << testutil::ReadWholeFile(kept);
  std::filesystem::create_hard_link(kept, Dir() / "pub" / "kept.txt");
  std::filesystem::copy_file(kept, Dir() / "pub" / "webctrl.logins");
  for (const char* name : {"a.txt", "kept.txt", "webctrl.logins"}) {
    const int status = Curl(Url("/files/" + std::string(name))).status;
    EXPECT_EQ(status, std::string_view(name) == "a.txt" ? 200 : 403) << name;
  }
  std::filesystem::remove(Dir() / "pub" / "kept.txt");
  Stop();

  for (const bool broken : {false, true}) {
    if (broken) {
      WriteFile("webctrl.logins", "127.0.0.1 yesterday\n");
      ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    }
    Start({"-configfile", "appconf.json"});
    if (broken) {
      ASSERT_TRUE(testutil::Eventually(
          [&] { return proc_->OutputHas("console logins of the last day: none kept"); }, 10s))
          << proc_->Output();
    }
    PacedGuesser neighbour(port_, Neighbour, 250, 100);
    ASSERT_TRUE(testutil::Eventually([&] { return neighbour.Answered() >= 300; }, 120s))
        << neighbour.Answered();
    const int admin = Login(attack::kAdmin);
    int newcomers_held = 0;
    for (const char* from : {"127.0.0.77", "127.0.0.78", "127.0.0.79"})
      newcomers_held += Login(from) == 429;
    int admin_held = admin == 429;
    if (broken) {
      for (int i = 0; i < 2; ++i)
        admin_held += Login(attack::kAdmin) == 429;
    }
    neighbour.Stop();
    std::cout << (broken ? "a broken list" : "the list kept") << ": the admin's first try " << admin
              << ", " << newcomers_held << " of 3 new addresses held\n";
    EXPECT_GE(newcomers_held, 2) << "the neighbour did not hold the network";
    if (broken) {
      EXPECT_GE(admin_held, 2) << "the admin was not held as a new address";
    } else {
      EXPECT_EQ(admin, 200);
    }
    Stop();
  }
}

// A reverse proxy on the admin's address forwards its own users' Basic credentials to a file
// server on the console's port, one download every so often: none is a console login (nothing
// counted or logged), and the admin's logins through the same address are all answered 200.
// On the console's pages a wrong password is still counted and logged, whoever's user it names.
TEST_F(ConsoleLoginsTest, AProxysUsersAreNoConsoleLogins) {
  StartWithFileServer();
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/files/a.txt")).status == 200; }, 60s))
      << proc_->Output();
  int downloads = 0, admin = 0;
  for (int i = 0; i < 100; ++i) {
    const Reply r = Curl("--interface 127.0.0.1 -u user" + std::to_string(i % 7) + ":their-pw " +
                         Url("/files/a.txt"));
    downloads += r.status == 200 && r.body == "file";
    if (i % 10 == 9) admin += Login(attack::kAdmin) == 200;
  }
  const std::int64_t counted = FailedLogins();
  const bool logged = proc_->OutputHas("console login failed");
  std::cout << "downloads " << downloads << " of 100, the admin " << admin << " of 10, " << counted
            << " failures counted\n";
  EXPECT_EQ(downloads, 100);
  EXPECT_EQ(admin, 10);
  EXPECT_EQ(counted, 0);
  EXPECT_FALSE(logged) << proc_->Output();
  // On the console's pages every credential is a try.
  EXPECT_EQ(Login("127.0.0.5", "user1:their-pw"), 401);
  EXPECT_EQ(Login("127.0.0.5", "admin:wrong"), 401);
  EXPECT_EQ(FailedLogins(), 2);
  EXPECT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("console login failed"); }, 10s));
  Stop();
}

// 41 addresses of the admin's own /16 spend its network's budget and keep it spent: the admin,
// not logged in since the start, is held with them (a documented limit: nothing but the
// password tells it from them), the log says which count holds its logins, and it is answered
// 200 once the network drains after they stop.
TEST_F(ConsoleLoginsTest, AGuesserInTheAdminsNetworkHoldsItUntilTheNetworkDrains) {
  Start();
  PacedGuesser neighbour(port_, Neighbour, 250, 100);
  ASSERT_TRUE(testutil::Eventually([&] { return neighbour.Answered() >= 300; }, 120s))
      << neighbour.Answered();
  int held = 0;
  for (int i = 0; i < 5; ++i)
    held += Login(attack::kAdmin) == 429;
  neighbour.Stop();
  const auto stopped = attack::Clock::now();
  int tries = 0;
  const bool in = testutil::Eventually(
      [&] {
        ++tries;
        return Login(attack::kAdmin) == 200;
      },
      120s);
  const double waited = std::chrono::duration<double>(attack::Clock::now() - stopped).count();
  const auto lines = LogLines("console logins from the network 127.0.0.0/16 are held");
  std::cout << held << " of 5 held while the neighbour guessed; 200 " << waited
            << " s after it stopped (" << tries << " tries); " << lines.size()
            << " lines say why\n";
  EXPECT_GE(held, 4);
  EXPECT_TRUE(in);
  EXPECT_GE(lines.size(), 1u) << proc_->Output();
  Stop();
}

}  // namespace
}  // namespace pexhost::testing
