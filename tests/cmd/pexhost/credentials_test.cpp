// pexhost as a process whose console's credentials strangers try on any route: the password is
// judged by the throttle alone, so neither an answer, the budget's refusal nor which connection
// survives descriptor pressure tells a guess apart beyond what the throttle allows; every wrong
// guess it judges is counted and logged. The console's rank follows the request that carried
// accepted credentials: a later request on the connection is a stranger's, and what the admin
// opens (a download it stops reading, a WebSocket, a message it pauses) stays open.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "ostrel/format.h"

#include "attackers.h"
#include "budget_attackers.h"
#include "fair_share_attackers.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "pw-creds";

std::string Login(std::string_view password) {
  return "Authorization: Basic " + attack::Base64("admin:" + std::string(password)) + "\r\n";
}

std::string Get(std::string_view path, std::string_view fields = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
         "\r\n";
}

std::string Post(std::string_view path, std::int64_t length, std::string_view fields = {}) {
  return ostrel::Sprintf(
      "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: %d\r\n%s\r\n",
      path, length, fields);
}

// The most guesses the throttle judges for one address in `took`: its free failures, then one
// as each wait ends (1 s, twice as long after each, up to a minute), and the one whose wait
// ended with the run.
int ThrottleAllowance(attack::Clock::duration took) {
  int failures = 5;
  attack::Clock::duration waited{}, wait = 1s;
  while (waited + wait <= took) {
    waited += wait;
    wait = std::min<attack::Clock::duration>(2 * wait, 60s);
    ++failures;
  }
  return failures + 1;
}

// A file server at "/files/" (a public route on the console's port), the object pool's JSON
// routes without a token at "/pool/" (a plug-in's route that reads a body whole) and a topic
// service at "/ws".
class CredentialsTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-creds"})");
    std::filesystem::create_directories(Dir() / "pub");
    WriteFile("pub/six.txt", "sixsix");
    WriteFile("appconf.json", R"([
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}},
      {"id":"pool","type":"utils.objstorage","conf":{"api-prefix":"/pool/"}},
      {"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}}])");
  }
  void StartHost() {
    Start({"-configfile", "appconf.json"});
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          if (Curl(Url("/files/six.txt")).status != 200) return false;
          attack::WsPeer ws(port_, "/ws");
          return ws.Upgraded();
        },
        60s))
        << proc_->Output();
  }
  // The number after `key` on the console's status page, asked from `from`; -1 without it.
  std::int64_t StatusNumber(std::string_view key, std::string_view from = attack::kAdmin) {
    const std::string page = Curl("--interface " + std::string(from) +
                                  " -u admin:" + std::string(kPassword) + " " + Url("/plug/status"))
                                 .body;
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t at = page.find(quoted);
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + quoted.size());
  }
  void Stop() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
  }
};

// What one guess showed: its answer, and whether its connection outlived the descriptors its
// address then filled.
struct Shown {
  int status;
  bool alive;
  friend auto operator<=>(const Shown&, const Shown&) = default;
};

// 600 kept-alive connections from one address, each asking with a guess, the password among
// them (the 400th); then the address fills the descriptors with connections of its own, which
// replace its oldest idle ones. What a guess shows is its answer and whether its connection
// stayed: the guesses told apart (whose showing differs from the wrong guesses' common one) are
// no more than the throttle judged, each judged wrong one is counted in "auth-fail-n" and
// logged, and the password, held with the rest, shows as they do. Before, the password's
// connection alone stayed (ranked the console's for its life by a check outside the throttle),
// on a public route and on a console path alike, and nothing was counted on the public route.
TEST_F(CredentialsTest, ThePasswordAmongGuessesIsToldApartNoFurtherThanTheThrottleAllows) {
  constexpr int kGuesses = 600;
  constexpr int kRight = 400;
  // Time enough for every connection of the guesses to yield to the address's own newcomers.
  constexpr auto kFillFor = 60s;
  max_files_ = 1024;
  for (const std::string_view path : {"/files/six.txt", "/plug/status"}) {
    StartHost();
    const auto t0 = attack::Clock::now();
    std::vector<int> fds;
    std::vector<Shown> shown;
    for (int i = 0; i < kGuesses; ++i) {
      const std::string guess = i == kRight ? std::string(kPassword) : ostrel::Sprintf("g-%d", i);
      const int fd = attack::Dial(port_, 0, attack::kAttacker);
      ASSERT_GE(fd, 0) << path << ", guess " << i;
      ASSERT_TRUE(attack::SendAll(fd, Get(path, Login(guess)))) << path << ", guess " << i;
      fds.push_back(fd);
      shown.push_back({attack::ReadReply(fd), true});
    }
    const auto took = attack::Clock::now() - t0;
    // The address's own connections replace its oldest idle ones once descriptors run short
    // (those that came within the last second are not idle yet: a refused one comes again).
    std::vector<int> fills;
    int filled = 0;
    auto alive = [&] {
      const std::vector<bool> closed = attack::PeerClosed(fds);
      return static_cast<int>(std::count(closed.begin(), closed.end(), false));
    };
    const auto fill_until = attack::Clock::now() + kFillFor;
    while (attack::Clock::now() < fill_until && alive() > 0) {
      const int fd = attack::Dial(port_, 0, attack::kAttacker);
      if (fd >= 0 && attack::SendAll(fd, Get("/files/six.txt")) && attack::ReadReply(fd) == 200) {
        fills.push_back(fd);
        ++filled;
        if (fills.size() < 2000) continue;
        // Those the host closed in turn are let go, so the attacker keeps its descriptors.
        const std::vector<bool> gone = attack::PeerClosed(fills);
        std::vector<int> kept;
        for (std::size_t i = 0; i < fills.size(); ++i)
          gone[i] ? (void)::close(fills[i]) : kept.push_back(fills[i]);
        fills.swap(kept);
        continue;
      }
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(20ms);  // the attacker's pace after a refusal
    }
    const std::vector<bool> closed = attack::PeerClosed(fds);
    for (int i = 0; i < kGuesses; ++i)
      shown[i].alive = !closed[i];
    std::map<Shown, int> wrong;
    for (int i = 0; i < kGuesses; ++i) {
      if (i != kRight) ++wrong[shown[i]];
    }
    const Shown common =
        std::max_element(wrong.begin(), wrong.end(), [](const auto& a, const auto& b) {
          return a.second < b.second;
        })->first;
    int told_apart = 0;
    for (const Shown& s : shown)
      told_apart += s != common;
    const std::int64_t failures = StatusNumber("auth-fail-n");
    const int allowance = ThrottleAllowance(took);
    std::string kinds;
    for (const auto& [s, n] : wrong)
      kinds += ostrel::Sprintf(" %d/%s x%d", s.status, s.alive ? "alive" : "cut", n);
    std::cout << path << ": " << kGuesses << " guesses in "
              << std::chrono::duration<double>(took).count() << " s, " << filled
              << " connections after them; wrong guesses showed" << kinds << "; the password "
              << shown[kRight].status << "/" << (shown[kRight].alive ? "alive" : "cut") << "; "
              << told_apart << " told apart, " << failures << " counted (allowance " << allowance
              << ")\n";
    // A guess the throttle judged may be told apart (on a console path the password's answer
    // is the page): one that came as a wait ended, on a machine that stalled the guesser.
    if (!path.starts_with("/plug/") || shown[kRight].status != 200) {
      EXPECT_EQ(shown[kRight], common) << path << ": the password was told apart";
    }
    EXPECT_LE(told_apart, allowance) << path;
    EXPECT_GE(failures, 5) << path << ": the first guesses were not counted";
    EXPECT_LE(failures, allowance) << path;
    if (path.starts_with("/plug/")) {
      // On a console path what was judged wrong is answered 401, what was held 429.
      const int refused = wrong[Shown{401, false}] + wrong[Shown{401, true}];
      EXPECT_EQ(failures, refused) << path;
    }
    EXPECT_TRUE(proc_->OutputHas("console login failed from 127.0.0.2")) << path;
    for (int fd : fds)
      ::close(fd);
    for (int fd : fills)
      ::close(fd);
    Stop();
  }
}

// Steady senders holding the peer budget near its limit: `n` bodies of `size` bytes to the pool
// from addresses of their own (127.0.1.x), each sent half at once (its room held whole) and the
// rest 8 KiB every 100 ms, so they keep moving for about `size / 160 KiB` seconds, or until the
// object goes.
class SteadyBodies {
 public:
  SteadyBodies(int port, int n, std::int64_t size) : fds_(static_cast<std::size_t>(n), -1) {
    for (int i = 0; i < n; ++i)
      fds_[static_cast<std::size_t>(i)] =
          attack::Dial(port, 0, ostrel::Sprintf("127.0.1.%d", 1 + i));
    for (int fd : fds_) {
      senders_.emplace_back([fd, size] {
        const std::string body(static_cast<std::size_t>(size), '1');
        const std::size_t half = body.size() / 2 + 200000;
        if (fd >= 0 && attack::SendAll(fd, Post("/pool/ping", size) + body.substr(0, half))) {
          (void)attack::SendSteadilyReadingAnswer(fd, std::string_view(body).substr(half), 8 << 10,
                                                  100ms, 120s);
        }
      });
    }
  }
  ~SteadyBodies() {
    // Ends the senders' writes at once.
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : senders_)
      t.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::vector<std::thread> senders_;
};

// While steady senders of other addresses hold the budget near its limit, 40 guesses each send a
// 2 MiB body to the pool from one address, the password among them (the sixth, which comes as the
// throttle holds the address after its five free failures): each is refused (503) as a
// stranger's body past the budget, the password's too, which the throttle held. The
// admin's 2 MiB body with the password, from its own address, is answered: what carries accepted
// credentials is not drawn from the strangers' budget. Before, the password's body alone was
// answered 200 (20 of 20 runs); never judging credentials, the admin's was refused too.
TEST_F(CredentialsTest, TheBudgetsAnswerTellsNoGuess) {
  constexpr int kGuesses = 40;
  constexpr int kRight = 5;
  constexpr std::int64_t kFill = 4000000;
  constexpr std::int64_t kBody = 2 << 20;
  StartHost();
  const std::string body(kBody, '1');
  std::vector<int> statuses;
  int admin = 0;
  {
    SteadyBodies fill(port_, 8, kFill);
    ASSERT_TRUE(
        testutil::Eventually([&] { return StatusNumber("budget-held-n") >= 8 * kFill; }, 60s))
        << "the budget never filled: " << StatusNumber("budget-held-n");
    auto post = [&](const char* from, std::string_view password) {
      const int fd = attack::Dial(port_, 0, from);
      if (fd < 0) return -1;
      const int status = attack::StatusOf(attack::SendReadingAnswer(
          fd, Post("/pool/ping", kBody, Login(password)) + body, 30s, [] { return false; }));
      ::close(fd);
      return status;
    };
    for (int i = 0; i < kGuesses; ++i) {
      statuses.push_back(post(attack::kAttacker,
                              i == kRight ? std::string(kPassword) : ostrel::Sprintf("g-%d", i)));
    }
    admin = post(attack::kAdmin, kPassword);
    // The senders were still at work: the budget was near its limit throughout.
    EXPECT_GE(StatusNumber("budget-held-n"), 8 * kFill);
  }
  std::map<int, int> wrong;
  for (int i = 0; i < kGuesses; ++i) {
    if (i != kRight) ++wrong[statuses[i]];
  }
  std::string kinds;
  for (const auto& [status, n] : wrong)
    kinds += ostrel::Sprintf(" %d x%d", status, n);
  std::cout << "wrong guesses answered" << kinds << "; the password " << statuses[kRight]
            << "; the admin " << admin << "\n";
  EXPECT_EQ(wrong, (std::map<int, int>{{503, kGuesses - 1}}));
  EXPECT_EQ(statuses[kRight], 503) << "the password was told apart by the budget's answer";
  EXPECT_EQ(admin, 200) << "the admin's body was drawn from the strangers' budget";
  EXPECT_GE(StatusNumber("auth-fail-n"), 5);
  Stop();
}

// Reads what comes on `fd` until `bytes` came, the peer closes or `limit` passes; how many came.
std::int64_t ReadCount(int fd, std::int64_t bytes, std::chrono::milliseconds limit) {
  std::int64_t got = 0;
  const auto until = attack::Clock::now() + limit;
  char buf[65536];
  while (got < bytes && attack::Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// At 256 descriptors two addresses hold up to 115 requests each with a wrong password, a body to
// the pool begun and stalled (each once its handler read the head: "100 Continue" came); the
// admin starts a download of a large public file with the password, reads 1 MiB and stops
// reading for a while, and asks for a console page ten times. The strangers' stalled requests
// yield to the admin's new connections whatever password they carried; the admin's download
// stays open while it is not read and comes whole. Ranked as the console's on any password, the
// strangers' requests never yielded and the admin's pages got 503.
TEST_F(CredentialsTest, WrongPasswordsOnStalledRequestsLockNobodyOut) {
  constexpr std::int64_t kBig = 64 << 20;
  constexpr int kPerAddress = 115;
  max_files_ = 256;
  std::ofstream(Path("pub/big.bin")) << std::string(kBig, 'b');
  StartHost();
  // Until the host takes no more of them.
  std::vector<int> strangers;
  const std::string begun =
      Post("/pool/ping", 1 << 20, Login("guess") + "Expect: 100-continue\r\n");
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < kPerAddress; ++i) {
      const int fd = attack::Dial(port_, 0, from);
      if (fd < 0 || !attack::SendAll(fd, begun) ||
          attack::StatusOf(attack::ReadUntil(fd, 2000ms,
                                             [](std::string_view g) {
                                               return g.find("\r\n\r\n") != std::string_view::npos;
                                             })) != 100 ||
          !attack::SendAll(fd, "[0,0,0")) {
        if (fd >= 0) ::close(fd);
        break;
      }
      strangers.push_back(fd);
    }
  }
  // The strangers' requests yield once they stalled (a second after their last byte came): a
  // download the admin asks for before may be refused, and it asks again.
  int admin = -1;
  std::string head;
  const auto until = attack::Clock::now() + 30s;
  while (attack::Clock::now() < until) {
    admin = attack::Dial(port_, 4096);
    if (admin >= 0 && attack::SendAll(admin, Get("/files/big.bin", Login(kPassword)))) {
      head = attack::ReadHeadBytes(admin);
      if (attack::StatusOf(head) == 200) break;
    }
    if (admin >= 0) ::close(admin);
    admin = -1;
    std::this_thread::sleep_for(200ms);  // the admin's pace between tries
  }
  ASSERT_GE(admin, 0) << "the admin's download was refused for 30 s: " << head;
  std::int64_t got = ReadCount(admin, 1 << 20, 30s);
  ASSERT_GE(got, 1 << 20) << "the admin's download did not go on";
  // The admin stops reading while it asks for console pages on new connections.
  int answered = 0;
  std::string failures;
  for (int i = 0; i < 10; ++i) {
    const Reply reply = Curl("-u admin:" + std::string(kPassword) + " " + Url("/plug/status"));
    answered += reply.status == 200;
    if (reply.status != 200) failures += ostrel::Sprintf(" %d", reply.status);
  }
  const std::int64_t yielded = StatusNumber("conn-yielded-n");
  got += ReadCount(admin, kBig - got, 60s);
  ::close(admin);
  const std::vector<bool> cut = attack::PeerClosed(strangers);
  const auto held = std::count(cut.begin(), cut.end(), false);
  std::cout << "strangers' requests: " << held << " of " << strangers.size() << " still open, "
            << yielded << " connections yielded; the admin's pages " << answered
            << " of 10 answered; its download " << got << " bytes\n";
  EXPECT_EQ(answered, 10) << "answered" << failures;
  EXPECT_GT(yielded, 0) << "the descriptors never ran short";
  EXPECT_GE(got, kBig) << "the admin's download was cut";
  EXPECT_GE(StatusNumber("auth-fail-n"), 5);
  for (int fd : strangers)
    ::close(fd);
  Stop();
}

// At 256 descriptors the admin's own address (a proxy in front of the console) holds 40
// WebSockets of strangers without credentials and the admin's, opened with the password, the
// newest; then 200 light addresses open a WebSocket each. The admin's address is above its
// floor (32) and gives streams to them, but not the admin's: a WebSocket opened with accepted
// credentials is the console's for its life, and it still echoes. Ranked as a stranger's
// stream, the newest, it was cut first.
TEST_F(CredentialsTest, TheAdminsWebSocketStaysWhenItsAddressIsAboveItsFloor) {
  max_files_ = 256;
  StartHost();
  std::vector<std::unique_ptr<attack::WsPeer>> proxied;
  for (int i = 0; i < 40; ++i) {
    proxied.push_back(std::make_unique<attack::WsPeer>(port_, "/ws", attack::kAdmin));
    ASSERT_TRUE(proxied.back()->Upgraded()) << i;
  }
  attack::WsPeer admin(port_, "/ws", attack::kAdmin, Login(kPassword));
  ASSERT_TRUE(admin.Upgraded());
  std::vector<std::string> addresses;
  for (int i = 0; i < 200; ++i)
    addresses.push_back(ostrel::Sprintf("127.0.1.%d", 1 + i));
  std::vector<std::unique_ptr<attack::WsPeer>> light;
  int upgraded = 0;
  for (const std::string& from : addresses) {
    light.push_back(std::make_unique<attack::WsPeer>(port_, "/ws", from.c_str()));
    upgraded += light.back()->Upgraded();
  }
  const bool sent = admin.Send(R"({"__topic":"__ECHO","mark":"admin-ws"})");
  const attack::WsPeer::Outcome out =
      sent ? admin.Await("admin-ws", 30s) : attack::WsPeer::Outcome{.closed = true};
  // Asked from a light address: the admin's own, above its floor with streams that move, gets
  // a new connection only as one of them closes.
  const std::int64_t yielded = StatusNumber("conn-yielded-n", "127.0.2.1");
  std::cout << upgraded << " of 200 light WebSockets upgraded, " << yielded
            << " connections yielded; the admin's WebSocket "
            << (out.seen         ? "echoed"
                : out.close_code ? "closed with a code"
                                 : "cut")
            << "\n";
  EXPECT_TRUE(out.seen) << "the admin's WebSocket was cut (close code " << out.close_code << ")";
  EXPECT_GT(yielded, 0) << "the descriptors never ran short";
  Stop();
}

// Light addresses fill the peer budget with 480 KiB messages they never end (60 of them, 28 MiB);
// then the admin sends half of a 1,000 KiB message on a WebSocket opened with the password and
// pauses 3 s while 30 more light addresses come, one every 100 ms, past the budget; then the
// rest. The admin's message is not drawn from the strangers' budget, as its bodies are not: it
// is echoed. Before, its buffer, the largest stalled one, was cut for a light address and its
// WebSocket closed.
TEST_F(CredentialsTest, TheAdminsPausedMessageOutlastsAFullBudget) {
  StartHost();
  attack::WsPeer admin(port_, "/ws", attack::kAdmin, Login(kPassword));
  ASSERT_TRUE(admin.Upgraded());
  std::vector<std::unique_ptr<attack::WsPeer>> light;
  const std::string held(480 << 10, 'l');
  auto come = [&](int i) {
    light.push_back(std::make_unique<attack::WsPeer>(port_, "/ws",
                                                     ostrel::Sprintf("127.0.1.%d", 1 + i).c_str()));
    if (light.back()->Upgraded()) (void)light.back()->Send(held, true);
  };
  for (int i = 0; i < 60; ++i)
    come(i);
  const std::int64_t filled = StatusNumber("budget-held-n");
  std::string message = R"({"__topic":"__ECHO","mark":"admin-1000k","d":")";
  message += std::string((1000 << 10) - message.size() - 2, 'a') + "\"}";
  bool sent = false;
  std::thread sender(
      [&] { sent = admin.SendSteadily(message, message.size() / 2, message.size(), 3000ms); });
  for (int i = 60; i < 90; ++i) {
    std::this_thread::sleep_for(100ms);  // the light addresses' pace during the admin's pause
    come(i);
  }
  sender.join();
  const attack::WsPeer::Outcome out = admin.Await("admin-1000k", 60s);
  std::cout << "the light messages held " << filled / (1 << 20) << " MiB; the admin's message "
            << (out.seen         ? "echoed"
                : out.close_code ? "refused with a code"
                                 : "cut")
            << "\n";
  EXPECT_GT(filled, 24 << 20) << "the light messages never filled the budget";
  EXPECT_TRUE(out.seen) << "sent whole: " << sent << ", close code " << out.close_code;
  Stop();
}

// Not among the rows that load the machine.
class ConsoleRankTest : public CredentialsTest {};

// A 900 KiB body to the pool, its last byte held back, on a connection of its own and on one that
// first carried a request with the admin's credentials: both hold their room from the budget
// (921,600 bytes), as a stranger's (before, the second held none: the connection kept the
// console's rank for its life, and behind a proxy that pools connections strangers' requests
// inherited it).
TEST_F(ConsoleRankTest, ARequestWithoutCredentialsAfterTheAdminsOnItsConnectionIsAStrangers) {
  constexpr std::int64_t kBody = 900 << 10;
  StartHost();
  for (const bool after_admin : {false, true}) {
    const int fd = attack::Dial(port_, 0, "127.0.0.3");
    ASSERT_GE(fd, 0);
    if (after_admin) {
      ASSERT_TRUE(attack::SendAll(fd, Get("/files/six.txt", Login(kPassword))));
      ASSERT_EQ(attack::ReadReply(fd), 200);
    }
    const std::string body(kBody, '1');
    ASSERT_TRUE(attack::SendAll(fd, Post("/pool/ping", kBody) + body.substr(0, kBody - 1)));
    std::int64_t held = 0;
    EXPECT_TRUE(
        testutil::Eventually([&] { return (held = StatusNumber("budget-held-n")) >= kBody; }, 30s))
        << (after_admin ? "after the admin's request" : "alone") << ": held " << held;
    std::cout << (after_admin ? "after the admin's request" : "on a connection of its own")
              << ": the budget held " << held << " bytes\n";
    ASSERT_TRUE(attack::SendAll(fd, body.substr(kBody - 1)));
    EXPECT_EQ(attack::ReadReply(fd), 200);
    ::close(fd);
    ASSERT_TRUE(testutil::Eventually([&] { return StatusNumber("budget-held-n") == 0; }, 30s));
  }
  Stop();
}

}  // namespace
}  // namespace pexhost::testing
