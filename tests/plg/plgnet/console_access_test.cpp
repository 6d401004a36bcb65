// Console access: Basic credentials, cross-site refusal and the generated password file.
#include "plg/plgnet/console_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/recorder.h"
#include "ostrel/base64.h"
#include "ostrel/clock.h"
#include "ostrel/format.h"
#include "testutil/files.h"

namespace plg::plgnet {
namespace {

using goutils::gohttp::Request;
using goutils::gohttp::testing::NewRequest;
using goutils::gohttp::testing::ResponseRecorder;

Request WithHeaders(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  Request r = NewRequest("GET", "/plug/status");
  r.host = "127.0.0.1:8081";
  for (const auto& [k, v] : fields)
    r.header.Set(k, v);
  return r;
}

std::string Basic(std::string_view userpass) {
  return "Basic " + ostrel::Base64Encode(userpass);
}

TEST(ConsoleAccessTest, CrossSiteRequests) {
  struct Case {
    std::string_view name;
    std::string site, origin;
    bool refused;
  };
  const Case cases[] = {
      {"no hints (curl)", "", "", false},
      {"same origin", "same-origin", "http://127.0.0.1:8081", false},
      {"typed address", "none", "", false},
      {"cross-site fetch", "cross-site", "", true},
      {"same-site other port", "same-site", "", true},
      {"foreign origin", "", "http://evil.example", true},
      {"other port", "", "http://127.0.0.1:9999", true},
      {"opaque origin", "", "null", true},
      {"own origin, other case", "", "HTTP://127.0.0.1:8081", false},
      {"own host, odd scheme", "", "ftp://127.0.0.1:8081", true},
  };
  for (const Case& c : cases) {
    Request r = WithHeaders({});
    if (!c.site.empty()) r.header.Set("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    EXPECT_EQ(ConsoleAccess::IsCrossSite(r), c.refused) << c.name;
  }
}

TEST(ConsoleAccessTest, AdmitsTheConfiguredCredentialsOnlyAndCountsFailures) {
  ConsoleAccess access;
  access.SetCredentials("admin", "s3cret");
  struct Case {
    std::string_view name;
    std::string auth;
    int status;  // 0: admitted
    bool counted;
  };
  const Case cases[] = {
      {"right", Basic("admin:s3cret"), 0, false},
      {"none", "", 401, false},
      {"wrong password", Basic("admin:s3cre"), 401, true},
      {"wrong user", Basic("root:s3cret"), 401, true},
      {"not base64", "Basic !!!", 401, true},
      {"other scheme (a plug-in's token)", "Bearer s3cret", 401, false},
      {"lower-case scheme", "basic " + ostrel::Base64Encode("admin:s3cret"), 0, false},
  };
  std::int64_t failures = 0;
  for (const Case& c : cases) {
    Request r = WithHeaders({});
    if (!c.auth.empty()) r.header.Set("Authorization", c.auth);
    ResponseRecorder w;
    const bool admitted = access.Admit(w, r);
    EXPECT_EQ(admitted, c.status == 0) << c.name;
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    if (c.status != 0) {
      EXPECT_EQ(w.code, c.status) << c.name;
      EXPECT_EQ(w.sent.Get("WWW-Authenticate"),
                "Basic realm=\"pexhost console\", charset=\"UTF-8\"")
          << c.name;
    }
    if (c.counted) ++failures;
    EXPECT_EQ(access.FailedLogins(), failures) << c.name;
  }
  // Cross-site comes first, whatever the credentials.
  Request r =
      WithHeaders({{"Authorization", Basic("admin:s3cret")}, {"Sec-Fetch-Site", "cross-site"}});
  ResponseRecorder w;
  EXPECT_FALSE(access.Admit(w, r));
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(access.CrossSiteRefusals(), 1);
}

TEST(ConsoleAccessTest, WithoutAPasswordNobodyIsAdmitted) {
  ConsoleAccess access;
  access.SetCredentials("admin", "");
  ResponseRecorder w;
  Request r = WithHeaders({{"Authorization", Basic("admin:")}});
  EXPECT_FALSE(access.Admit(w, r));
  EXPECT_EQ(w.code, 401);
}

// The attack: a thousand guesses a second against the password. After five failures in a row
// an address waits, twice as long after each further failure up to a minute; the right
// password is no way round the wait; other addresses are not held up; a success ends the row.
TEST(ConsoleAccessTest, FailedLoginsSlowTheirAddressDown) {
  ostrel::ManualClock clock;
  ConsoleAccess access(clock);
  access.SetCredentials("admin", "s3cret");
  auto attempt = [&](std::string_view addr, std::string_view userpass) {
    Request r = WithHeaders({{"Authorization", Basic(userpass)}});
    r.remote_addr = std::string(addr);
    ResponseRecorder w;
    (void)access.Admit(w, r);
    return std::pair{w.code == 0 ? 200 : w.code, w.sent.Get("Retry-After")};
  };
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(attempt("10.0.0.1:4000", "admin:guess").first, 401) << i;
  EXPECT_EQ(attempt("10.0.0.1:4001", "admin:s3cret"), std::pair(429, std::string("1")));
  EXPECT_EQ(attempt("10.0.0.2:4000", "admin:s3cret").first, 200) << "another address";
  // What is left of a wait is rounded up: a client told 0 would come back at once.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(attempt("10.0.0.1:4001", "admin:s3cret"), std::pair(429, std::string("1")));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(attempt("10.0.0.1:4002", "admin:guess").first, 401);
  EXPECT_EQ(attempt("10.0.0.1:4002", "admin:guess"), std::pair(429, std::string("2")));
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(attempt("10.0.0.1:4002", "admin:guess"), std::pair(429, std::string("2")));
  clock.Advance(std::chrono::milliseconds(1500));
  for (int i = 0; i < 10; ++i) {
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(attempt("10.0.0.1:4003", "admin:guess").first, 401);
  }
  EXPECT_EQ(attempt("10.0.0.1:4003", "admin:s3cret"), std::pair(429, std::string("60")));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(attempt("10.0.0.1:4004", "admin:s3cret").first, 200);
  EXPECT_EQ(attempt("10.0.0.1:4004", "admin:guess").first, 401) << "the success ended the row";
  EXPECT_EQ(attempt("[::1]:80", "admin:guess").first, 401);
}

// The keys of the rate limits and the throttle's /64: an IPv4 address whole, an IPv6 one by its
// /64, which one subscriber holds whole; of the throttle's addresses: IPv6 whole; and of its
// networks: an IPv4 /16, an IPv6 /48.
TEST(ConsoleAccessTest, ClientsAreIPv4AddressesAndIPv6Subnets) {
  struct Case {
    std::string_view remote, client, login, network;
  };
  const Case cases[] = {
      {"10.0.0.1:4004", "10.0.0.1", "10.0.0.1", "10.0.0.0/16"},
      {"10.1.255.7:4004", "10.1.255.7", "10.1.255.7", "10.1.0.0/16"},
      {"[::1]:80", "::/64", "::1", "::/48"},
      {"[2001:db8:1:2::1]:40000", "2001:db8:1:2::/64", "2001:db8:1:2::1", "2001:db8:1::/48"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2::/64",
       "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1::/48"},
      {"[2001:db8:1:3::1]:40000", "2001:db8:1:3::/64", "2001:db8:1:3::1", "2001:db8:1::/48"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1", "10.0.0.1", "10.0.0.0/16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(c.remote), c.client) << c.remote;
    EXPECT_EQ(LoginAddress(c.remote), c.login) << c.remote;
    using goutils::dnet::PeerAddress;
    EXPECT_EQ(PeerAddress::Network(c.remote).Text(), c.network) << c.remote;
    // The throttle parses an address once and cuts it to its /64 and network.
    EXPECT_EQ(PeerAddress::Exact(c.remote).Cut(32, 64), PeerAddress::Of(c.remote)) << c.remote;
    EXPECT_EQ(PeerAddress::Exact(c.remote).Cut(16, 48), PeerAddress::Network(c.remote)) << c.remote;
  }
  EXPECT_NE(goutils::dnet::PeerAddress::Network("10.0.0.1:1"),
            goutils::dnet::PeerAddress::Of("10.0.0.0:1"))
      << "a network is not the address its prefix spells";
}

// Who can turn the throttle against whom. Each case is a script of requests on the throttle's
// clock: a guesser must be slowed to its budget, whatever addresses and successes it hides
// among, and must not shut out the admin's right password: the admin's address, kept by its
// own count once it logged in, and the admin's open connection on an address they share.
struct Try {
  std::string remote;  // "ip:port": the port names the connection
  bool right;          // the right password, else a guess
  int status;          // 200 admitted, 401, 429
  int advance_ms = 0;  // the clock moves on first
};

// `n` guesses, each from its own connection of `remote_of(i)`, `every_ms` apart.
std::vector<Try> Guesses(int n, const std::function<std::string(int)>& remote_of, int status,
                         int every_ms = 0) {
  std::vector<Try> tries;
  for (int i = 0; i < n; ++i)
    tries.push_back({remote_of(i), false, status, every_ms});
  return tries;
}

std::string Neighbour(int i) {
  return ostrel::Sprintf("[2001:db8:1:2::%x]:%d", 0x100 + i, 40000 + i);
}

// `n` guesses from new connections of 10.0.0.1, `every_ms` apart, and the admin's login on
// one kept-alive connection of the same address after every third.
std::vector<Try> GuessesBeside(int n, int every_ms) {
  std::vector<Try> tries;
  for (int i = 0; i < n; ++i) {
    const int status = i < LoginThrottle::kFailureBudget ? 401 : 429;
    tries.push_back({ostrel::Sprintf("10.0.0.1:%d", 20000 + i), false, status, every_ms});
    if (i % 3 == 0) tries.push_back({"10.0.0.1:5000", true, 200});
  }
  return tries;
}

std::vector<Try> Join(std::initializer_list<std::vector<Try>> parts) {
  std::vector<Try> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ConsoleAccessTest, TheThrottleCannotBeTurnedEitherWay) {
  constexpr int kSubnet = LoginThrottle::kSubnetBudget;
  constexpr int kBudget = LoginThrottle::kFailureBudget;
  const std::string admin6 = "[2001:db8:1:2::a]:50000";
  struct Case {
    std::string name;
    std::vector<Try> tries;
  };
  const Case cases[] = {
      {"a neighbour rotating through its /64 is slowed to the subnet's budget",
       Join({Guesses(kSubnet, Neighbour, 401),
             {{Neighbour(kSubnet), false, 429},
              {"[2001:db8:1:2::99]:1", true, 429},  // an address new to the console waits too
              {"[2001:db8:1:3::1]:1", true, 200}},  // another /64
             // The budget drains: one more guess after a fiftieth of the window.
             {{Neighbour(kSubnet + 1), false, 429, 11000},
              {Neighbour(kSubnet + 2), false, 401, 1000},
              {Neighbour(kSubnet + 3), false, 429}}})},
      {"a neighbour's guesses, one as each wait ends, leave the admin's address in",
       Join({{{admin6, true, 200}},
             Guesses(kSubnet, Neighbour, 401),
             {{admin6, true, 200, 1000}, {"[2001:db8:1:2::a]:50001", true, 200}},
             Guesses(
                 10, [](int i) { return Neighbour(kSubnet + i); }, 401, 12000),
             {{Neighbour(kSubnet + 10), false, 429}, {"[2001:db8:1:2::a]:50002", true, 200}}})},
      {"a guesser at 3/s beside the admin's logins each second is held to the budget",
       Join({GuessesBeside(75, 333),
             // The address waits while the guesser goes on: a new connection of the admin too.
             {{"10.0.0.1:5001", true, 429}}})},
      {"a guess on the admin's own connection ends its standing",
       Join({GuessesBeside(kBudget + 1, 0),
             {{"10.0.0.1:5000", true, 200},
              {"10.0.0.1:5000", false, 401},
              {"10.0.0.1:5000", true, 429}}})},
      {"a quiet day banks no credit for an address",
       [&] {
         std::vector<Try> tries{{"10.0.0.1:1", false, 401}};
         for (int i = 0; i < kBudget - 1; ++i) {
           tries.push_back({"10.0.0.1:1", false, 401, i == 0 ? 24 * 3600 * 1000 : 0});
           tries.push_back({"10.0.0.1:2", true, 200});
         }
         tries.push_back({"10.0.0.1:1", false, 401});
         tries.push_back({"10.0.0.1:3", false, 429});
         return tries;
       }()},
      {"a quiet day banks no credit for a /64",
       Join({{{Neighbour(0), false, 401}, {Neighbour(1), false, 401, 24 * 3600 * 1000}},
             Guesses(
                 kSubnet - 1, [](int i) { return Neighbour(2 + i); }, 401),
             {{Neighbour(kSubnet + 1), false, 429}}})},
      {"successes in a row end the row, not the budget",
       [&] {
         std::vector<Try> tries;
         for (int i = 0; i < kBudget; ++i) {
           tries.push_back({"10.0.0.1:1", false, 401});
           tries.push_back({"10.0.0.1:2", true, 200});
         }
         tries.push_back({"10.0.0.1:3", false, 429});
         // After the budget drained by one, one guess more.
         tries.push_back({"10.0.0.1:3", false, 401, 30000});
         tries.push_back({"10.0.0.1:3", false, 429});
         return tries;
       }()},
  };
  for (const Case& c : cases) {
    ostrel::ManualClock clock;
    ConsoleAccess access(clock);
    access.SetCredentials("admin", "s3cret");
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      const Try& t = c.tries[i];
      clock.Advance(std::chrono::milliseconds(t.advance_ms));
      Request r = WithHeaders({{"Authorization", Basic(t.right ? "admin:s3cret" : "admin:guess")}});
      r.remote_addr = t.remote;
      ResponseRecorder w;
      (void)access.Admit(w, r);
      ASSERT_EQ(w.code == 0 ? 200 : w.code, t.status)
          << c.name << ", try " << i << " from " << t.remote;
    }
  }
}

// The `i`th address of a guesser over the IPv4 addresses from 10.0.0.0 on.
std::string GuesserAddress(int i) {
  return ostrel::Sprintf("10.%d.%d.%d:1", i >> 16, (i >> 8) & 255, i & 255);
}

// The tables of addresses and /64s (the networks' budget aside, which would hold every address
// of this rotation: below), and of networks.
TEST(ConsoleAccessTest, TheThrottleTableIsBounded) {
  ostrel::ManualClock clock;
  LoginThrottle throttle(clock, 0);
  throttle.Succeeded("10.200.0.1:1");
  // A /64 at its budget, which addresses of another /64 cannot make the throttle forget.
  for (int i = 0; i < LoginThrottle::kSubnetBudget; ++i)
    (void)throttle.Failed(Neighbour(i));
  for (int i = 0; i < static_cast<int>(LoginThrottle::kMaxClients) + 100; ++i) {
    (void)throttle.Failed(GuesserAddress(i));
    (void)throttle.Failed(ostrel::Sprintf("[2001:db8:9::%x:%x]:1", i >> 16, i & 0xffff));
  }
  // Each table is full: the addresses and the /64s.
  EXPECT_EQ(throttle.Clients(), LoginThrottle::kMaxClients + 2);
  EXPECT_GT(throttle.Wait(Neighbour(LoginThrottle::kSubnetBudget)), ostrel::Duration(0))
      << "the /64 at its budget was forgotten";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    (void)throttle.Failed("10.200.0.2:1");
  EXPECT_GT(throttle.Wait("10.200.0.2:2"), ostrel::Duration(0)) << "the newest address stays";
  // The address that logged in stays: its open connection is still judged on its own.
  for (int i = 0; i < LoginThrottle::kFailureBudget; ++i)
    (void)throttle.Failed("10.200.0.1:2");
  EXPECT_EQ(throttle.Wait("10.200.0.1:1"), ostrel::Duration(0))
      << "the admin's address was forgotten";

  // A table full of addresses whose login is over a day old: they give way to a guesser, whose
  // addresses are kept to be held at their revisit.
  LoginThrottle logins(clock, 0);
  for (int i = 0; i < static_cast<int>(LoginThrottle::kMaxClients); ++i)
    logins.Succeeded(GuesserAddress(i));
  clock.Advance(LoginThrottle::kTrust);
  int missed = 0;
  for (int round = 0; round <= LoginThrottle::kFreeFailures; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const std::string remote = ostrel::Sprintf("10.201.%d.%d:1", i / 256, i % 256);
      if (round == LoginThrottle::kFreeFailures) {
        missed += logins.Wait(remote) == ostrel::Duration(0);
      } else {
        (void)logins.Failed(remote);
      }
    }
  }
  EXPECT_EQ(missed, 0) << "the guesser's addresses were forgotten";
  EXPECT_EQ(logins.Clients(), LoginThrottle::kMaxClients);

  // A rotation over more /48s than the networks' table holds: the oldest are forgotten, the
  // newest, at its budget, stays held.
  LoginThrottle networks(clock);
  const auto net48 = [](int i, int host) {
    return ostrel::Sprintf("[2001:%x:%x::%x]:1", 0x100 + (i >> 16), i & 0xffff, host);
  };
  const int kNetworks = static_cast<int>(LoginThrottle::kMaxClients) + 100;
  for (int i = 0; i < kNetworks; ++i)
    (void)networks.Failed(net48(i, 1));
  for (int host = 2; host < LoginThrottle::kNetworkBudget + 1; ++host)
    (void)networks.Failed(net48(kNetworks - 1, host));
  EXPECT_EQ(networks.Networks(), LoginThrottle::kMaxClients);
  EXPECT_GT(networks.Wait(net48(kNetworks - 1, 0xffff)), ostrel::Duration(0))
      << "the newest network at its budget was forgotten";
}

// A guesser rotating over a /16 of IPv4 addresses, or over as many /64s (an address of each),
// faster than any wait ends (the throttle's clock stands still): each address fails its free
// failures, then is held at its revisit, its /64 kept beside it; the admin's address, which
// logged in before, is judged by its own count. The networks' budget aside, which holds the
// rotation long before (below).
// The tables stay within their bound, and a failure costs a lookup and a move in a list
// whatever they hold (the benchmark shows a failure with full tables as cheap as with empty).
TEST(ConsoleAccessTest, AGuesserRotatingOverSixtyFiveThousandAddressesIsHeldAtEach) {
  constexpr int kAddresses = 65536;
  struct Case {
    std::string_view name;
    std::string (*remote)(int);
    std::string admin, admin_again;  // a connection that logged in, and a new one
    std::size_t kept;                // addresses and /64s
  };
  const Case cases[] = {
      {"IPv4 addresses", GuesserAddress, "10.200.0.1:5000", "10.200.0.1:5001", kAddresses + 1},
      {"IPv6 /64s",
       [](int i) { return ostrel::Sprintf("[2001:db8:%x:%x::1]:1", i >> 16, i & 0xffff); },
       "[2001:db8:ffff:1::a]:5000", "[2001:db8:ffff:1::a]:5001", 2 * kAddresses + 1},
  };
  for (const Case& c : cases) {
    ostrel::ManualClock clock;
    LoginThrottle throttle(clock, 0);
    throttle.Succeeded(c.admin);
    int early = 0, missed = 0;
    for (int round = 0; round < LoginThrottle::kFreeFailures; ++round) {
      for (int i = 0; i < kAddresses; ++i) {
        const std::string remote = c.remote(i);
        early += throttle.Wait(remote) > ostrel::Duration(0);
        (void)throttle.Failed(remote);
      }
    }
    for (int i = 0; i < kAddresses; ++i)
      missed += throttle.Wait(c.remote(i)) == ostrel::Duration(0);
    EXPECT_EQ(early, 0) << c.name << ": addresses held before their free failures were spent";
    EXPECT_EQ(missed, 0) << c.name << ": addresses forgotten before their revisit";
    EXPECT_EQ(throttle.Clients(), c.kept) << c.name;
    EXPECT_EQ(throttle.Wait(c.admin), ostrel::Duration(0)) << c.name;
    EXPECT_EQ(throttle.Wait(c.admin_again), ostrel::Duration(0))
        << c.name << ": a new connection of the admin's address";
  }
}

// A guesser rotating over more addresses than the tables remember, each guess from the next
// address, 10,000 guesses a second on the throttle's clock: past its networks' budgets, the
// guesses it gets judged a minute stay within them however many addresses it has in those
// networks (before, forgotten addresses started afresh: every guess of a rotation over 75,000
// was judged). The admin, who logged in within the day from the guesser's own network, is not
// held; the tables stay bounded.
TEST(ConsoleAccessTest, AGuesserOverManyAddressesGetsItsNetworksBudgets) {
  constexpr auto kEvery = std::chrono::microseconds(100);
  constexpr int kPerMinute = LoginThrottle::kNetworkBudget / 10;
  struct Case {
    std::string_view name;
    int addresses;
    int networks;
    std::string (*remote)(int);
    std::string admin;  // the admin's address, out of the rotation
  };
  const Case cases[] = {
      {"75,000 IPv4 addresses of two /16s", 75000, 2, GuesserAddress, "10.1.200.1"},
      {"70,000 /64s of two /48s", 70000, 2,
       [](int i) { return ostrel::Sprintf("[2001:db8:%x:%x::1]:1", 1 + (i >> 16), i & 0xffff); },
       "[2001:db8:2:ffff::a]"},
      {"1,000,000 IPv4 addresses of sixteen /16s", 1000000, 16, GuesserAddress, "10.15.200.1"},
  };
  for (const Case& c : cases) {
    ostrel::ManualClock clock;
    LoginThrottle throttle(clock);
    const std::string admin = c.admin + ":5000";
    ASSERT_EQ(throttle.Try(admin, true).verdict, LoginThrottle::Verdict::kAccepted) << c.name;
    // Judged guesses in each minute of the rotation.
    std::vector<int> judged(1, 0);
    int admin_refused = 0;
    const auto start = clock.Mono();
    // Twice round the smaller rotations, so that their revisits come too.
    const int guesses = std::max(c.addresses, 150000);
    for (int i = 0; i < guesses; ++i) {
      clock.Advance(kEvery);
      const auto minute =
          static_cast<std::size_t>((clock.Mono() - start) / std::chrono::minutes(1));
      if (minute >= judged.size()) judged.resize(minute + 1, 0);
      judged[minute] +=
          throttle.Try(c.remote(i % c.addresses), false).verdict != LoginThrottle::Verdict::kHeld;
      if (i % 10000 == 0) {
        // The admin's open connection, and a new one of its address.
        for (const std::string& conn : {admin, ostrel::Sprintf("%s:%d", c.admin, 6000 + i / 10000)})
          admin_refused += throttle.Try(conn, true).verdict != LoginThrottle::Verdict::kAccepted;
      }
    }
    std::string per_minute;
    for (int n : judged)
      per_minute += ostrel::Sprintf(" %d", n);
    std::cout << c.name << ": guesses judged a minute" << per_minute << "\n";
    // Each network: its budget at once, then what drains of it a minute.
    const int minutes = static_cast<int>(judged.size());
    EXPECT_LE(std::accumulate(judged.begin(), judged.end(), 0),
              c.networks * (LoginThrottle::kNetworkBudget + kPerMinute * minutes + 1))
        << c.name << ":" << per_minute;
    EXPECT_EQ(admin_refused, 0) << c.name;
    EXPECT_LE(throttle.Clients(), 2 * LoginThrottle::kMaxClients) << c.name;
    EXPECT_LE(throttle.Networks(), LoginThrottle::kMaxClients) << c.name;
  }
}

// Strangers guessing from fresh addresses of ten /16s, faster or slower, for ten minutes: no
// count of theirs holds a login from another network, though it never logged in (before, a count
// over all clients held it once they had failed 1,000 times); each network's judged guesses stay
// within its budget.
TEST(ConsoleAccessTest, StrangersFromOtherNetworksNeverHoldALogin) {
  for (const int per_second : {2, 400}) {
    ostrel::ManualClock clock;
    LoginThrottle throttle(clock);
    std::vector<int> judged(10, 0);
    int admin_held = 0;
    const int tries = per_second * 600;
    for (int i = 0; i < tries; ++i) {
      clock.Advance(std::chrono::microseconds(1000000 / per_second));
      const int net = i % 10;
      const std::string remote =
          ostrel::Sprintf("10.%d.%d.%d:1", 100 + net, (i / 10 >> 8) & 255, i / 10 & 255);
      judged[net] += throttle.Try(remote, false).verdict != LoginThrottle::Verdict::kHeld;
      if (i % per_second == 0) {
        // The admin's first try from an address of its own network, once a second.
        admin_held += throttle.Wait(ostrel::Sprintf("192.168.%d.%d:1", i >> 8 & 255, i & 255)) >
                      ostrel::Duration(0);
      }
    }
    EXPECT_EQ(admin_held, 0) << per_second << " guesses a second";
    EXPECT_EQ(throttle.Try("192.168.0.1:1", true).verdict, LoginThrottle::Verdict::kAccepted);
    // Ten minutes drain one budget: each network got its budget twice at most.
    for (int n : judged)
      EXPECT_LE(n, 2 * LoginThrottle::kNetworkBudget + 1) << per_second << " guesses a second";
  }
}

// A guesser confined to one network spends that network's budget, not the process's: an address
// of another network that never logged in before is still judged.
TEST(ConsoleAccessTest, AGuesserInOneNetworkLeavesTheOthersTheirLogins) {
  ostrel::ManualClock clock;
  LoginThrottle throttle(clock);
  int judged = 0;
  for (int i = 0; i < 65536; ++i) {
    clock.Advance(std::chrono::microseconds(100));
    judged += throttle.Try(GuesserAddress(i), false).verdict != LoginThrottle::Verdict::kHeld;
  }
  // 6.5 s of the clock drained the budget by two.
  EXPECT_LE(judged, LoginThrottle::kNetworkBudget + 3);
  EXPECT_EQ(throttle.Try("10.1.0.1:1", true).verdict, LoginThrottle::Verdict::kAccepted);
  EXPECT_EQ(throttle.Try("10.0.255.1:1", true).verdict, LoginThrottle::Verdict::kHeld)
      << "an address of the guesser's network that never logged in waits with it";
}

// Credentials are judged once per request, whoever asks (the entry hook, the page's screen, its
// handler): a wrong password is one failure, a held address's password is not looked at (its
// right one gets no more than a wrong one), and only Basic credentials of the request's own site
// are the console's.
TEST(ConsoleAccessTest, CredentialsAreJudgedOncePerRequest) {
  using Verdict = ConsoleAccess::Verdict;
  struct Case {
    std::string_view name;
    std::string auth;
    std::string site;  // Sec-Fetch-Site
    Verdict verdict;
    int failures;  // counted by the request, asked three times
  };
  const Case cases[] = {
      {"right", Basic("admin:s3cret"), "", Verdict::kAccepted, 0},
      {"wrong", Basic("admin:guess"), "", Verdict::kRefused, 1},
      {"none", "", "", Verdict::kNone, 0},
      {"a plug-in's token", "Bearer guess", "", Verdict::kNone, 0},
      {"from another site", Basic("admin:guess"), "cross-site", Verdict::kNone, 0},
  };
  for (const Case& c : cases) {
    ConsoleAccess access;
    access.SetCredentials("admin", "s3cret");
    Request r = WithHeaders({});
    if (!c.auth.empty()) r.header.Set("Authorization", c.auth);
    if (!c.site.empty()) r.header.Set("Sec-Fetch-Site", c.site);
    r.remote_addr = "10.0.0.1:1";
    EXPECT_EQ(access.Judge(r, ConsoleAccess::Route::kOther), c.verdict) << c.name;
    EXPECT_EQ(access.Judge(r, ConsoleAccess::Route::kConsolePage), c.verdict) << c.name;
    ResponseRecorder w;
    EXPECT_EQ(access.Admit(w, r), c.verdict == Verdict::kAccepted) << c.name;
    EXPECT_EQ(access.FailedLogins(), c.failures) << c.name;
  }

  ostrel::ManualClock clock;
  ConsoleAccess access(clock);
  access.SetCredentials("admin", "s3cret");
  auto judge = [&](std::string_view userpass) {
    Request r = WithHeaders({{"Authorization", Basic(userpass)}});
    r.remote_addr = "10.0.0.2:1";
    return access.Judge(r, ConsoleAccess::Route::kOther);
  };
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    EXPECT_EQ(judge("admin:guess"), Verdict::kRefused) << i;
  EXPECT_EQ(judge("admin:s3cret"), Verdict::kHeld);
  EXPECT_EQ(judge("admin:guess"), Verdict::kHeld);
  EXPECT_EQ(access.FailedLogins(), LoginThrottle::kFreeFailures) << "a held guess is not tried";
  clock.Advance(LoginThrottle::kFirstLockout);
  EXPECT_EQ(judge("admin:s3cret"), Verdict::kAccepted) << "once the wait is over";
}

// A reverse proxy asks its own users for Basic credentials and forwards them: outside the
// console's pages another user's credentials are no try of the console's password (not judged,
// counted, logged nor ranked), so the admin behind the same proxy logs in however many of its
// users download; on the console's pages every credential is judged, and the console's user
// named on any route is.
TEST(ConsoleAccessTest, AThirdPartysCredentialsAreNoLogin) {
  using Route = ConsoleAccess::Route;
  using Verdict = ConsoleAccess::Verdict;
  struct Case {
    std::string_view name;
    std::string userpass;
    Route route;
    Verdict verdict;
    int failures;
  };
  const Case cases[] = {
      {"a proxy's user on a file route", "alice:her-password", Route::kOther, Verdict::kNone, 0},
      {"no user and password", "a-token", Route::kOther, Verdict::kNone, 0},
      {"the console's user, wrong, on a file route", "admin:guess", Route::kOther,
       Verdict::kRefused, 1},
      {"the console's user, right, on a file route", "admin:s3cret", Route::kOther,
       Verdict::kAccepted, 0},
      {"a proxy's user on a console page", "alice:her-password", Route::kConsolePage,
       Verdict::kRefused, 1},
  };
  for (const Case& c : cases) {
    myproj::prjhttpws::testing::ScopedCapture capture;
    ConsoleAccess access;
    access.SetCredentials("admin", "s3cret");
    Request r = WithHeaders({{"Authorization", Basic(c.userpass)}});
    r.remote_addr = "127.0.0.1:1";
    EXPECT_EQ(access.Judge(r, c.route), c.verdict) << c.name;
    EXPECT_EQ(access.FailedLogins(), c.failures) << c.name;
    EXPECT_EQ(capture.log->Has("console login failed"), c.failures > 0) << c.name;
    // Left unjudged on the request, for a console page to judge.
    EXPECT_EQ(r.credentials.by != nullptr, c.verdict != Verdict::kNone) << c.name;
  }

  // A thousand downloads of the proxy's users, then the admin's first login through it.
  ConsoleAccess access;
  access.SetCredentials("admin", "s3cret");
  for (int i = 0; i < 1000; ++i) {
    Request r = WithHeaders({{"Authorization", Basic(ostrel::Sprintf("user%d:pw", i % 7))}});
    r.remote_addr = ostrel::Sprintf("127.0.0.1:%d", 1000 + i);
    ASSERT_EQ(access.Judge(r, Route::kOther), Verdict::kNone);
    // Not kept on the request: the console's pages judge what the entry hook left.
    ResponseRecorder w;
    if (i == 0) {
      EXPECT_FALSE(access.Admit(w, r));
      EXPECT_EQ(access.FailedLogins(), 1) << "judged on a console page";
    }
  }
  Request admin = WithHeaders({{"Authorization", Basic("admin:s3cret")}});
  admin.remote_addr = "127.0.0.1:5000";
  EXPECT_EQ(access.Judge(admin, Route::kOther), Verdict::kAccepted);
  EXPECT_EQ(access.FailedLogins(), 1);
}

// A held login (the right password, held) says why, once per burst of holds of the count it
// waits on: its address, its /64 or its network; a burst ends once the count is not holding and
// drained to half its budget. Held guesses say nothing.
TEST(ConsoleAccessTest, AHeldLoginSaysWhichCountHoldsItOncePerBurst) {
  struct Case {
    std::string_view name;
    std::vector<std::string> guesses;  // each from a connection of its own
    std::string held;                  // a try then, held
    std::string line;
  };
  std::vector<std::string> neighbours, network;
  for (int i = 0; i < LoginThrottle::kSubnetBudget; ++i)
    neighbours.push_back(Neighbour(i));
  for (int i = 0; i < LoginThrottle::kNetworkBudget; ++i)
    network.push_back(ostrel::Sprintf("10.5.%d.%d:1", i / 250, 1 + i % 250));
  const Case cases[] = {
      {"address",
       {"10.6.0.1:1", "10.6.0.1:2", "10.6.0.1:3", "10.6.0.1:4", "10.6.0.1:5"},
       "10.6.0.1:6",
       "console logins from the address 10.6.0.1 are held after too many failed logins from "
       "there (10.6.0.1 waits 1 s)"},
      {"/64", neighbours, "[2001:db8:1:2::ff]:1",
       "console logins from the /64 2001:db8:1:2::/64 are held after too many failed logins "
       "from there (2001:db8:1:2::ff waits 12 s)"},
      {"network", network, "10.5.99.1:1",
       "console logins from the network 10.5.0.0/16 are held after too many failed logins from "
       "there (10.5.99.1 waits 3 s)"},
  };
  for (const Case& c : cases) {
    myproj::prjhttpws::testing::ScopedCapture capture;
    ostrel::ManualClock clock;
    ConsoleAccess access(clock);
    access.SetCredentials("admin", "s3cret");
    auto judge = [&](const std::string& remote, std::string_view userpass) {
      Request r = WithHeaders({{"Authorization", Basic(userpass)}});
      r.remote_addr = remote;
      return access.Judge(r, ConsoleAccess::Route::kConsolePage);
    };
    for (const std::string& remote : c.guesses)
      ASSERT_EQ(judge(remote, "admin:guess"), ConsoleAccess::Verdict::kRefused) << c.name;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(judge(c.held, i % 2 == 0 ? "admin:guess" : "admin:s3cret"),
                ConsoleAccess::Verdict::kHeld)
          << c.name;
    std::vector<std::string> held;
    for (const std::string& line : capture.log->Lines())
      if (line.find("are held") != std::string::npos) held.push_back(line);
    ASSERT_EQ(held.size(), 1u) << c.name;
    EXPECT_NE(held[0].find(c.line), std::string::npos) << held[0];
  }

  // The network's burst ends once it drained to half its budget; the next hold is a new burst.
  myproj::prjhttpws::testing::ScopedCapture capture;
  ostrel::ManualClock clock;
  LoginThrottle throttle(clock);
  auto spend = [&](int n) {
    for (int i = 0; i < n; ++i)
      (void)throttle.Failed(ostrel::Sprintf("10.5.%d.%d:1", i / 250, 1 + i % 250));
  };
  spend(LoginThrottle::kNetworkBudget);
  EXPECT_FALSE(throttle.Try("10.5.99.1:1", false).first_held) << "a guess";
  EXPECT_TRUE(throttle.Try("10.5.99.1:1", true).first_held);
  // Drained by a little more than a judged guess: the hold goes on.
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(throttle.Try("10.5.99.2:1", false).verdict, LoginThrottle::Verdict::kRefused);
  EXPECT_FALSE(throttle.Try("10.5.99.3:1", true).first_held) << "the burst ended at once";
  // Drained below half: the burst is over once a try finds it so.
  clock.Advance(LoginThrottle::kBudgetWindow / 2 + std::chrono::seconds(10));
  EXPECT_EQ(throttle.Try("10.5.99.4:1", true).verdict, LoginThrottle::Verdict::kAccepted);
  spend(LoginThrottle::kNetworkBudget);
  EXPECT_TRUE(throttle.Try("10.5.99.5:1", true).first_held) << "a new burst";
}

// What a day's login exempts, and when it runs out: the admin's address, held by its network's
// count as any other once a day has passed since its login.
TEST(ConsoleAccessTest, ALoginExemptsItsAddressForADay) {
  struct Case {
    ostrel::Duration since_login;
    bool held;
  };
  const Case cases[] = {
      {std::chrono::hours(1), false},
      {LoginThrottle::kTrust - std::chrono::seconds(1), false},
      {LoginThrottle::kTrust + std::chrono::seconds(1), true},
  };
  for (const Case& c : cases) {
    ostrel::ManualClock clock;
    LoginThrottle throttle(clock);
    ASSERT_EQ(throttle.Try("10.7.0.1:1", true).verdict, LoginThrottle::Verdict::kAccepted);
    clock.Advance(c.since_login);
    for (int i = 0; i < LoginThrottle::kNetworkBudget; ++i)
      (void)throttle.Failed(ostrel::Sprintf("10.7.%d.%d:1", 1 + i / 250, 1 + i % 250));
    EXPECT_EQ(throttle.Try("10.7.0.1:2", true).verdict == LoginThrottle::Verdict::kHeld, c.held)
        << std::chrono::duration_cast<std::chrono::seconds>(c.since_login).count()
        << " s after the login";
  }
}

class PasswordFileTest : public testutil::TempFolderTest {};

// The day's logins are kept in an owner-only file and taken by a console started again, each
// exempt until a day after its login; a missing or broken file keeps none, and says why.
TEST_F(PasswordFileTest, TheDaysLoginsSurviveARestart) {
  const std::string path = Path("webctrl.logins");
  auto admit = [](ConsoleAccess& access, const std::string& remote) {
    Request r = WithHeaders({{"Authorization", Basic("admin:s3cret")}});
    r.remote_addr = remote;
    return access.Judge(r, ConsoleAccess::Route::kConsolePage);
  };
  auto spend_network = [](ConsoleAccess& access) {
    for (int i = 0; i < LoginThrottle::kNetworkBudget; ++i)
      (void)access.Throttle().Failed(ostrel::Sprintf("10.7.%d.%d:1", 1 + i / 250, 1 + i % 250));
  };
  ostrel::ManualClock first_clock;
  {
    ConsoleAccess first(first_clock);
    first.SetCredentials("admin", "s3cret");
    EXPECT_TRUE(first.KeepLoginsIn(path)) << "no file yet";
    ASSERT_EQ(admit(first, "10.7.0.1:1"), ConsoleAccess::Verdict::kAccepted);
    ASSERT_EQ(admit(first, "[2001:db8::1]:1"), ConsoleAccess::Verdict::kAccepted);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string kept = testutil::ReadWholeFile(path);
  EXPECT_NE(kept.find("\n2001:db8::1 1700000000\n10.7.0.1 1700000000\n"), std::string::npos)
      << kept;

  struct Case {
    std::string_view name;
    std::string file;  // the file's text; empty: as the first console left it
    ostrel::Duration restart_after;
    bool held;
  };
  const Case cases[] = {
      {"started again two minutes later", "", std::chrono::minutes(2), false},
      {"a day less a second later", "", LoginThrottle::kTrust - std::chrono::seconds(1), false},
      {"a day and a second later", "", LoginThrottle::kTrust + std::chrono::seconds(1), true},
      {"a broken file", "10.7.0.1 yesterday\n", std::chrono::minutes(2), true},
      {"no address", "host 1700000000\n", std::chrono::minutes(2), true},
  };
  for (const Case& c : cases) {
    if (!c.file.empty()) {
      std::ofstream(path, std::ios::trunc) << c.file;
    } else {
      std::ofstream(path, std::ios::trunc) << kept;
    }
    ostrel::ManualClock clock(first_clock.Now().Add(c.restart_after));
    ConsoleAccess again(clock);
    again.SetCredentials("admin", "s3cret");
    const ostrel::Error err = again.KeepLoginsIn(path);
    EXPECT_EQ(static_cast<bool>(err), !c.file.empty()) << c.name;
    spend_network(again);
    EXPECT_EQ(admit(again, "10.7.0.1:2") == ConsoleAccess::Verdict::kHeld, c.held) << c.name;
  }

  // A file others may read is no list.
  std::ofstream(path, std::ios::trunc) << kept;
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ostrel::ManualClock clock(first_clock.Now().Add(std::chrono::minutes(2)));
  ConsoleAccess open_file(clock);
  EXPECT_TRUE(open_file.KeepLoginsIn(path));
  EXPECT_TRUE(open_file.Throttle().Logins().empty());
}

TEST_F(PasswordFileTest, GeneratedOnceOwnerOnlyThenReused) {
  const std::string path = Path("webctrl.password");
  auto [first, err] = LoadOrCreatePasswordFile(path);
  ASSERT_FALSE(err) << ostrel::ErrText(err);
  EXPECT_EQ(first.size(), 24u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(testutil::ReadWholeFile(path), first + "\n");
  auto [again, err2] = LoadOrCreatePasswordFile(path);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, first);
  auto [other, err3] = LoadOrCreatePasswordFile(Path("other.password"));
  ASSERT_FALSE(err3);
  EXPECT_NE(other, first);
}

TEST_F(PasswordFileTest, AFileOthersMayReadIsRefused) {
  const std::string path = Path("open.password");
  auto [pw, err] = LoadOrCreatePasswordFile(path);
  ASSERT_FALSE(err);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto [again, err2] = LoadOrCreatePasswordFile(path);
  EXPECT_TRUE(err2);
  EXPECT_TRUE(again.empty());
  auto [none, err3] = LoadOrCreatePasswordFile(Path("missing-dir/x.password"));
  EXPECT_TRUE(err3);
}

}  // namespace
}  // namespace plg::plgnet
