// pexhost as a process with a declared console on its default rate limits, which hold every
// request on the mux per client address: a stranger flooding a file server's route from an
// address of its own is refused there, while the admin's requests and the file server's other
// clients are all answered. A declared console's login and an overridden console's limits
// that take no effect are warned of. The console's guard: requests without credentials from
// many addresses take no room from the admin's, and a guesser on the admin's own address is
// held to its budget of failures however often the admin logs in beside it, and one rotating
// over thousands of addresses is held at each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// curl requests from one loopback address, over and over, each run 500 paths on one
// connection; counts the answers by status.
class Flood : public attack::Looper {
 public:
  Flood(std::string_view from, std::string url) {
    const std::string cmd = "curl -s --interface " + std::string(from) +
                            " -o /dev/null -w '%{http_code}\\n' '" + url + "' 2>/dev/null";
    Start([this, cmd] {
      std::istringstream out(Run(cmd));
      std::lock_guard lock(mu_);
      for (int status; out >> status;)
        statuses_[status]++;
    });
  }
  ~Flood() { Stop(); }
  int Count(int status) const {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(status);
    return it == statuses_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, int> statuses_;
};

// Connections from each of `addresses` that ask for a console page without credentials, two
// requests waiting on each connection at a time, as fast as the answers come; counts the answers
// by status.
class LoginlessFlood : public attack::Looper {
 public:
  LoginlessFlood(int port, const std::vector<std::string>& addresses, int per_address)
      : port_(port) {
    for (const std::string& from : addresses) {
      for (int i = 0; i < per_address; ++i)
        conns_.push_back({from, attack::Dial(port, 0, from)});
    }
    Start([this] { Step(); });
  }
  ~LoginlessFlood() {
    Stop();
    for (const Conn& c : conns_)
      ::close(c.fd);
  }
  int Count(int status) const {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(status);
    return it == statuses_.end() ? 0 : it->second;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [status, n] : statuses_)
      out += ostrel::Sprintf("%s%d x%d", out.empty() ? "" : ", ", status, n);
    return out;
  }

 private:
  struct Conn {
    std::string from;
    int fd = -1;
    int waiting = 0;         // requests sent and not answered
    std::string carry = {};  // the end of what came, where a status line may begin
  };
  static constexpr std::string_view kRequest =
      "GET /plug/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  void Step() {
    std::vector<pollfd> polls;
    for (Conn& c : conns_) {
      if (c.fd < 0) {
        c = {c.from, attack::Dial(port_, 0, c.from)};
        if (c.fd < 0) continue;
      }
      while (c.waiting < 2 &&
             ::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                 static_cast<ssize_t>(kRequest.size()))
        ++c.waiting;
      polls.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(polls.data(), polls.size(), 20) <= 0) return;
    char buf[65536];
    for (Conn& c : conns_) {
      const auto p =
          std::find_if(polls.begin(), polls.end(), [&](const pollfd& q) { return q.fd == c.fd; });
      if (c.fd < 0 || p == polls.end() || p->revents == 0) continue;
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.carry.append(buf, static_cast<std::size_t>(n));
      std::size_t at = 0;
      std::lock_guard lock(mu_);
      for (std::size_t line = c.carry.find("HTTP/1.1 "); line != std::string::npos;
           line = c.carry.find("HTTP/1.1 ", at)) {
        if (line + 12 > c.carry.size()) break;
        ++statuses_[std::atoi(c.carry.c_str() + line + 9)];
        --c.waiting;
        at = line + 12;
      }
      c.carry.erase(0, std::max(at, c.carry.size() - std::min<std::size_t>(c.carry.size(), 11)));
    }
  }

  const int port_;
  std::vector<Conn> conns_;
  mutable std::mutex mu_;
  std::map<int, int> statuses_;
};

// Wrong passwords from each of `addresses` in turn, `rounds` times round, on a fresh connection a
// guess and up to 32 guesses at once; counts by address the failures (401) and, past an
// address's free failures in a row, the guesses refused (429).
class RotatingGuesser : public attack::Looper {
 public:
  static constexpr int kFreeFailures = 5;

  RotatingGuesser(int port, std::vector<std::string> addresses, int rounds)
      : port_(port),
        addresses_(std::move(addresses)),
        total_(rounds * static_cast<int>(addresses_.size())),
        tries_(addresses_.size()),
        failures_(addresses_.size()) {
    Start([this] { Step(); });
  }
  ~RotatingGuesser() { Stop(); }
  bool Done() const {
    std::lock_guard lock(mu_);
    return answered_ == total_;
  }
  int Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Guesses an address sent past its free failures, and of those the refused.
  std::pair<int, int> Revisits() const {
    std::lock_guard lock(mu_);
    return {revisits_, refused_};
  }
  int MostFailures() const {
    std::lock_guard lock(mu_);
    return *std::max_element(failures_.begin(), failures_.end());
  }
  // Guesses judged wrong (401), over every address.
  int Judged() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (int f : failures_)
      n += f;
    return n;
  }
  // Answers neither 401 nor 429 (a dial or a connection that failed).
  int Others() const {
    std::lock_guard lock(mu_);
    return others_;
  }
  // From the first guess to the last answer.
  attack::Clock::duration Took() const {
    std::lock_guard lock(mu_);
    return last_ - first_;
  }

 private:
  static constexpr std::size_t kFlying = 32;
  // A guess's address, and whether the address had had its free failures.
  struct Guess {
    std::size_t address;
    bool revisit;
  };

  void Step() {
    while (flying_.size() < kFlying && sent_ < total_) {
      const std::size_t a = static_cast<std::size_t>(sent_++) % addresses_.size();
      const bool revisit = tries_[a]++ >= kFreeFailures;
      if (sent_ == 1) {
        std::lock_guard lock(mu_);
        first_ = attack::Clock::now();
      }
      if (!flying_.Send(port_, addresses_[a], Guess{a, revisit})) Answer(Guess{a, revisit}, 0);
    }
    if (flying_.empty()) {
      std::this_thread::sleep_for(10ms);  // every guess answered: idle until stopped
      return;
    }
    flying_.Poll(20ms, [this](const Guess& g, int status) { Answer(g, status); });
  }
  void Answer(const Guess& g, int status) {
    std::lock_guard lock(mu_);
    ++answered_;
    last_ = attack::Clock::now();
    failures_[g.address] += status == 401;
    others_ += status != 401 && status != 429;
    revisits_ += g.revisit;
    refused_ += g.revisit && status == 429;
  }

  const int port_;
  const std::vector<std::string> addresses_;
  const int total_;
  // Of the guesser's thread.
  int sent_ = 0;
  std::vector<int> tries_;
  attack::GuessesInFlight<Guess> flying_;

  mutable std::mutex mu_;
  int answered_ = 0, revisits_ = 0, refused_ = 0, others_ = 0;
  std::vector<int> failures_;
  attack::Clock::time_point first_{}, last_{};
};

// The most failures an address can have in `took` past its free ones: after each it waits 1 s,
// twice as long after each further one, up to a minute.
int MostFailuresIn(attack::Clock::duration took) {
  int failures = RotatingGuesser::kFreeFailures;
  attack::Clock::duration waited{}, wait = 1s;
  while (waited + wait <= took) {
    waited += wait;
    wait = std::min<attack::Clock::duration>(2 * wait, 60s);
    ++failures;
  }
  return failures + 1;  // the one whose wait ended with the run
}

class ConsoleLimitsTest : public PexhostTest {};

TEST_F(ConsoleLimitsTest, AStrangersFloodCostsTheAdminAndOtherClientsNothing) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-limits"})");
  // The file server's own folder: the working folder holds the host's files, which no file
  // server serves.
  std::filesystem::create_directories(Dir() / "pub");
  WriteFile("pub/a.txt", "file");
  const int second_port = FreePort();
  // A console declared without limits takes the defaults (100/10 for all of an address's
  // requests, 2/2 per path).
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"ctrl2","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:%d"}},
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}}])",
                                            second_port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/files/a.txt")).status == 200; }, 60s))
      << proc_->Output();

  Flood flood("127.0.0.2", "http://127.0.0.1:" + std::to_string(port_) + "/files/a.txt?n=[1-500]");
  // The flood has reached the limits: its own address is refused on the file server's route.
  ASSERT_TRUE(testutil::Eventually([&] { return flood.Count(503) > 0; }, 60s))
      << flood.Count(200) << " answered 200";

  // Ten console pages, each path twice: within every bucket the admin's address has, however
  // fast they come. Not "/echo": the fixture's start-up poll spent a token of that path.
  int admin_ok = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* path : {"/plug/status", "/plug/statuslist", "/plug/warning", "/plug/changed",
                             "/plug/status/workers"}) {
      const Reply reply = Curl("--interface 127.0.0.1 -u admin:pw-limits " + Url(path));
      EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
      admin_ok += reply.status == 200;
    }
  }
  // The file from other addresses while the flood goes on, each within its buckets.
  int files_ok = 0;
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
    const Reply reply = Curl("--interface " + std::string(from) + " " + Url("/files/a.txt"));
    EXPECT_EQ(reply.status, 200) << from << ": " << reply.body;
    EXPECT_EQ(reply.body, "file");
    files_ok += reply.status == 200;
  }
  const int flood_refused = flood.Count(503);
  flood.Stop();
  std::cout << "admin " << admin_ok << "/10, file clients " << files_ok
            << "/3; the flood: " << flood_refused << " refused, " << flood.Count(200)
            << " answered\n";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// One mux serves every console's listener: a second console's listener answers the first
// console's pages behind the first one's password, and the warning list and the log say so;
// the first console's limits, loaded again after the second was made, are said to hold nothing.
TEST_F(ConsoleLimitsTest, ASecondConsoleSaysItsLoginAndAnOverriddenConsoleItsLimitsHoldNothing) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-first"})");
  const int second_port = FreePort();
  WriteFile("appconf.json", ostrel::Sprintf(R"([{"id":"ctrl2","type":"net.http.plgctrl","conf":{
                "addr":"127.0.0.1:%d","auth-password":"pw-second",
                "ratelimit":"0/0","ratelimit-per":"0/0"}}])",
                                            second_port));
  Start({"-configfile", "appconf.json"});
  const std::string second = "'http://127.0.0.1:" + std::to_string(second_port) + "/plug/status'";
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(second).status != 0; }, 60s))
      << proc_->Output();
  const std::pair<std::string, int> logins[] = {{"pw-first", 200}, {"pw-second", 401}};
  for (const auto& [password, status] : logins)
    EXPECT_EQ(Curl("-u admin:" + password + " " + second).status, status) << password;

  WriteFile("cmd.json", R"({"id":"webctrl","type":"net.http.plgctrl","conf":{"ratelimit":"5/5"}})");
  EXPECT_EQ(Curl("-u admin:pw-first -H 'Content-Type: application/json' --data-binary @" +
                 Path("cmd.json") + " " + Url("/sys/cmd"))
                .status,
            200);
  const std::string warnings = Curl("-u admin:pw-first " + Url("/plug/warning")).body;
  const std::string lines[] = {
      "[ctrl2]the console pages are an earlier console's: this console's login",
      "[webctrl]the rate limits of console ctrl2, made later, hold every request: ratelimit 5/5",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(warnings.find(line), std::string::npos) << line << "\n" << warnings;
    EXPECT_TRUE(testutil::Eventually([&] {
      return proc_->OutputHas(line.substr(line.find(']') + 1));
    })) << line
        << "\n"
        << proc_->Output();
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// 64 addresses ask for the console's pages without credentials on two connections each, more
// requests at once than the console's lane has threads and queued slots: each is refused before
// it takes a slot there, so the admin's requests are all answered within their bound.
TEST_F(ConsoleLimitsTest, AFloodWithoutCredentialsFromManyAddressesCostsTheAdminNothing) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-limits"})");
  Start();
  const auto bound =
      attack::ProbeBound(attack::QuietProbeMax(port_, "/plug/status", "admin:pw-limits"),
                         SanitizerOf(bin_) == Sanitizer::kNone ? 1s : 5s);
  std::vector<std::string> addresses;
  for (int i = 0; i < 64; ++i)
    addresses.push_back(ostrel::Sprintf("127.0.1.%d", 1 + i));
  LoginlessFlood flood(port_, addresses, 2);
  ASSERT_TRUE(testutil::Eventually([&] { return flood.Count(401) > 1000; }, 60s))
      << "the flood never got going: " << flood.Text();
  attack::ConsoleProbe probe(port_, "/plug/status", "admin:pw-limits", 100ms, bound + 5s);
  ASSERT_TRUE(testutil::Eventually([&] { return probe.Probes() >= 30; }, 120s));
  probe.Stop();
  flood.Stop();
  std::cout << "the admin: " << probe.Probes() << " probes, " << probe.Failed()
            << " failed, slowest " << probe.Max().count() << " ms (bound " << bound.count()
            << " ms); the flood: " << flood.Text() << "\n";
  EXPECT_EQ(probe.Failed(), 0) << probe.Failures();
  EXPECT_LE(probe.Max(), bound);
  EXPECT_EQ(flood.Count(503), 0) << "a refused login took a slot of the lane";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// A guesser on the admin's own address (an office NAT, the proxy in front of the console) tries
// a password on a new connection three times for each login of the admin on its kept-alive
// connection: the guesser is held to its budget of failures, which the admin's successes do not
// reset, and the admin's open connection is answered throughout.
TEST_F(ConsoleLimitsTest, AGuesserBesideTheAdminsLoginsIsHeldToItsBudget) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-limits"})");
  Start();
  const int admin = attack::Dial(port_);
  ASSERT_GE(admin, 0);
  const std::string login =
      "GET /plug/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
      attack::Base64("admin:pw-limits") + "\r\n\r\n";
  std::map<int, int> guesses;
  int admin_ok = 0;
  constexpr int kGuesses = 60;
  for (int i = 0; i < kGuesses; ++i) {
    ++guesses[Curl("-u admin:guess-" + std::to_string(i) + " " + Url("/plug/status")).status];
    if (i % 3 == 0) admin_ok += attack::SendAll(admin, login) && attack::ReadReply(admin) == 200;
  }
  const int fresh = Curl("-u admin:pw-limits " + Url("/plug/status")).status;
  ::close(admin);
  std::cout << "guesses: 401 x" << guesses[401] << ", 429 x" << guesses[429] << "; the admin "
            << admin_ok << "/" << kGuesses / 3 << " on its connection, " << fresh
            << " on a new one\n";
  // The budget drains by one every 30 s: the run may take a minute on a loaded machine.
  EXPECT_LE(guesses[401], 22);
  EXPECT_EQ(guesses[401] + guesses[429], kGuesses);
  EXPECT_EQ(admin_ok, kGuesses / 3);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// A guesser rotating over 5,120 addresses, more than the throttle kept before (4,096), beside the
// admin's logins: each address is held at its revisits once its free failures are spent (a
// forgotten address would start afresh), and the admin's logins are answered within their bound
// (a full table scanned at each failure took the I/O thread's time).
TEST_F(ConsoleLimitsTest, AGuesserRotatingOverManyAddressesIsHeldAtEachOne) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-limits"})");
  Start();
  const auto quiet = attack::QuietProbeMax(port_, "/plug/status", "admin:pw-limits");
  const auto bound = attack::ProbeBound(quiet, SanitizerOf(bin_) == Sanitizer::kNone ? 1s : 5s);
  std::vector<std::string> addresses;
  for (int i = 0; i < 5120; ++i)
    addresses.push_back(ostrel::Sprintf("127.0.%d.%d", 10 + i / 256, i % 256));
  constexpr int kRounds = 16;
  RotatingGuesser guesser(port_, addresses, kRounds);
  attack::ConsoleProbe probe(port_, "/plug/status", "admin:pw-limits", 100ms, bound + 5s);
  const bool done = testutil::Eventually([&] { return guesser.Done(); }, 600s);
  probe.Stop();
  guesser.Stop();
  const auto [revisits, refused] = guesser.Revisits();
  const auto took = guesser.Took();
  const auto secs = std::chrono::duration<double>(took).count();
  std::cout << guesser.Answered() << " guesses in " << secs << " s ("
            << static_cast<int>(guesser.Answered() / std::max(secs, 0.001)) << "/s): " << refused
            << " of " << revisits << " revisits refused, at most " << guesser.MostFailures()
            << " failures an address; the admin: " << probe.Probes() << " probes, "
            << probe.Failed() << " failed, slowest " << probe.Max().count() << " ms (quiet "
            << quiet.count() << " ms, bound " << bound.count() << " ms)\n";
  ASSERT_TRUE(done) << guesser.Answered() << " guesses answered";
  EXPECT_EQ(guesser.Others(), 0);
  EXPECT_LE(guesser.MostFailures(), MostFailuresIn(took));
  EXPECT_EQ(probe.Failed(), 0) << probe.Failures();
  EXPECT_LE(probe.Max(), bound);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// A guesser rotating over 75,000 addresses of two /16s, more than the throttle's tables remember
// (69,632), twice round, beside the admin's logins from one of those /16s: past the budgets of
// its networks, the guesses it gets judged (answered 401, each counted in "auth-fail-n") stay a
// few hundred whatever its speed, and the admin, who logged in before, is
// answered throughout. Before, the tables forgot each address before its revisit and every
// guess was judged (500 of 500 revisits, about 1,000,000 guesses a minute).
TEST_F(ConsoleLimitsTest, AGuesserOverMoreAddressesThanTheTablesHoldGetsFewGuessesAMinute) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-limits"})");
  Start();
  const auto quiet = attack::QuietProbeMax(port_, "/plug/status", "admin:pw-limits");
  const auto bound = attack::ProbeBound(quiet, SanitizerOf(bin_) == Sanitizer::kNone ? 1s : 5s);
  constexpr int kAddresses = 75000;
  std::vector<std::string> addresses;
  // From 127.0.1.0 on: the admin's 127.0.0.1 shares the first /16.
  for (int i = 256; i < 256 + kAddresses; ++i)
    addresses.push_back(ostrel::Sprintf("127.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255));
  RotatingGuesser guesser(port_, addresses, 2);
  attack::ConsoleProbe probe(port_, "/plug/status", "admin:pw-limits", 100ms, bound + 5s);
  const bool done = testutil::Eventually([&] { return guesser.Done(); }, 600s);
  probe.Stop();
  guesser.Stop();
  const int judged = guesser.Judged();
  const auto took = guesser.Took();
  const double minutes = std::chrono::duration<double>(took).count() / 60;
  const std::string status = Curl("-u admin:pw-limits " + Url("/plug/status")).body;
  const std::size_t at = status.find("\"auth-fail-n\":");
  const std::int64_t counted = at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 14);
  std::cout << guesser.Answered() << " guesses in " << minutes * 60 << " s: " << judged
            << " judged, " << counted << " counted; the admin: " << probe.Probes() << " probes, "
            << probe.Failed() << " failed, slowest " << probe.Max().count() << " ms (bound "
            << bound.count() << " ms)\n";
  ASSERT_TRUE(done) << guesser.Answered() << " guesses answered";
  EXPECT_EQ(guesser.Others(), 0);
  // Its two networks' budgets: 200 at once, then 20 a minute, each.
  EXPECT_LE(judged, 2 * (200 + static_cast<int>(20 * minutes) + 1));
  EXPECT_EQ(counted, judged) << "a judged guess went uncounted";
  EXPECT_EQ(probe.Failed(), 0) << probe.Failures();
  EXPECT_LE(probe.Max(), bound);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
