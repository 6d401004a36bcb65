// Who may use the control console: HTTP Basic credentials compared in constant time,
// refusal of cross-site requests, and the generated password file used when no password is
// configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/http.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "plg/plgnet/token_bucket.h"

namespace plg::plgnet {

// SHA-256 of a secret, so comparisons take the same time whatever is sent.
std::string SecretDigest(std::string_view text);
// Whether two digests are equal, in constant time; an empty `expected` matches nothing.
bool SameDigest(std::string_view given, std::string_view expected);

// Failed logins per client address: after kFreeFailures failures in a row an address is
// refused (429) for a while that doubles with each further failure up to kMaxLockout, so
// guessing is slowed to a few tries a minute. The table holds at most kMaxClients
// addresses; a full table forgets the address whose last failure is oldest.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::size_t kMaxClients = 4096;
  static constexpr ostrel::Duration kFirstLockout = std::chrono::seconds(1);
  static constexpr ostrel::Duration kMaxLockout = std::chrono::seconds(60);

  explicit LoginThrottle(ostrel::Clock& clock) : clock_(clock) {}

  // The time left before the address may try again; zero when it may now.
  ostrel::Duration Wait(const std::string& client);
  // Counts a failure; the failures in a row of the address.
  int Failed(const std::string& client);
  void Succeeded(const std::string& client);
  std::size_t Clients() const;

 private:
  struct Record {
    int failures = 0;
    ostrel::MonoTime last;
    ostrel::MonoTime until;
  };
  ostrel::Clock& clock_;
  mutable ostrel::Mutex mu_;
  std::map<std::string, Record, std::less<>> clients_ PEX_GUARDED_BY(mu_);
};

class ConsoleAccess {
 public:
  explicit ConsoleAccess(ostrel::Clock& clock = ostrel::SystemClock());

  // Replaces the accepted user and password; an empty password admits nobody.
  void SetCredentials(std::string_view user, std::string_view password);
  // The log type of the warnings about failed logins (the console's id).
  void SetLogType(std::string type);

  // Whether the request comes from another site: a Sec-Fetch-Site other than same-origin
  // or none, or an Origin that is not the request's own scheme and host.
  static bool IsCrossSite(const goutils::gohttp::Request& r);
  // Whether the request carries the accepted Basic credentials; a failure is counted.
  bool Authorized(const goutils::gohttp::Request& r);

  // Answers a refused request itself (403 cross-site, 429 while the client address is
  // slowed down after failed logins, 401 with WWW-Authenticate) and returns false; true
  // when the request may go on. Every console reply gets nosniff.
  bool Admit(goutils::gohttp::ResponseWriter& w, const goutils::gohttp::Request& r);

  std::int64_t FailedLogins() const { return failed_.load(); }
  std::int64_t CrossSiteRefusals() const { return cross_site_.load(); }
  LoginThrottle& Throttle() { return throttle_; }

 private:
  void LogFailure(const std::string& client, int failures);

  ostrel::Mutex mu_;
  // SHA-256 of "user:password", so the comparison takes the same time whatever is sent.
  std::string digest_ PEX_GUARDED_BY(mu_);
  std::string log_type_ PEX_GUARDED_BY(mu_) = "console";
  std::atomic<std::int64_t> failed_{0};
  std::atomic<std::int64_t> cross_site_{0};
  LoginThrottle throttle_;
  // At most a line a second (bursts of 10) about failed logins, however many guesses come.
  TokenBucket log_limit_;
};

// The client of a request as the login throttle and the rate limits count it: an IPv4 address
// without its port, an IPv6 one by its /64, as the shares count ("[2001:db8::1]:80" gives
// "2001:db8::/64"): one subscriber's rotating addresses are one client.
std::string ClientAddress(std::string_view remote_addr);

// The password kept in `path`: read when the file exists, else 24 random letters and digits
// written to a new file of mode 0600. Errors for a file that cannot be read or made, or that
// others may read.
ostrel::Result<std::string> LoadOrCreatePasswordFile(const std::string& path);

}  // namespace plg::plgnet
