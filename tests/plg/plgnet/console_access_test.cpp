// Console access: Basic credentials, cross-site refusal and the generated password file.
#include "plg/plgnet/console_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
      {"other scheme", "Bearer s3cret", 401, true},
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
// password is no way round the wait; other addresses are not held up; a success forgets.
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
  EXPECT_EQ(attempt("10.0.0.1:4004", "admin:guess").first, 401) << "the success forgot";
  EXPECT_EQ(attempt("[::1]:80", "admin:guess").first, 401);
}

// The keys of the throttle and of the rate limits: an IPv4 address whole, an IPv6 one by its
// /64, which one subscriber holds whole.
TEST(ConsoleAccessTest, ClientsAreIPv4AddressesAndIPv6Subnets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.1:4004", "10.0.0.1"},
      {"[::1]:80", "::/64"},
      {"[2001:db8:1:2::1]:40000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:40000", "2001:db8:1:3::/64"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1"},
  };
  for (const auto& [remote, client] : cases)
    EXPECT_EQ(ClientAddress(remote), client) << remote;
}

// The attack: each guess from another address of one /64 (a subscriber has 2^64 of them)
// started afresh. The subnet waits as one address does; its neighbour's subnet does not.
TEST(ConsoleAccessTest, RotatingAddressesOfOneSubnetWaitTogether) {
  ostrel::ManualClock clock;
  ConsoleAccess access(clock);
  access.SetCredentials("admin", "s3cret");
  auto attempt = [&](const std::string& addr, std::string_view userpass) {
    Request r = WithHeaders({{"Authorization", Basic(userpass)}});
    r.remote_addr = addr;
    ResponseRecorder w;
    (void)access.Admit(w, r);
    return w.code == 0 ? 200 : w.code;
  };
  for (int i = 1; i <= LoginThrottle::kFreeFailures; ++i)
    EXPECT_EQ(attempt(ostrel::Sprintf("[2001:db8:1:2::%x]:4000", i), "admin:guess"), 401) << i;
  EXPECT_EQ(attempt("[2001:db8:1:2:abcd::9]:4000", "admin:guess"), 429);
  EXPECT_EQ(attempt("[2001:db8:1:2::99]:4000", "admin:s3cret"), 429);
  EXPECT_EQ(attempt("[2001:db8:1:3::1]:4000", "admin:s3cret"), 200) << "another subnet";
  EXPECT_EQ(access.FailedLogins(), LoginThrottle::kFreeFailures);
}

TEST(ConsoleAccessTest, TheThrottleTableIsBounded) {
  ostrel::ManualClock clock;
  LoginThrottle throttle(clock);
  for (std::size_t i = 0; i < LoginThrottle::kMaxClients + 100; ++i) {
    (void)throttle.Failed("a" + std::to_string(i));
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(throttle.Clients(), LoginThrottle::kMaxClients);
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    (void)throttle.Failed("last");
  EXPECT_GT(throttle.Wait("last"), ostrel::Duration(0)) << "the newest address stays";
}

class PasswordFileTest : public testutil::TempFolderTest {};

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
