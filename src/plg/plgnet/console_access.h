// Who may use the control console: HTTP Basic credentials compared in constant time,
// refusal of cross-site requests, and the generated password file used when no password is
// configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "goutils/dnet/peer_address.h"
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

// Failed logins, so that guessing the password is slowed to a few tries a minute and a guesser
// cannot shut the admin out. Counted per address (an IPv6 one whole):
// - after kFreeFailures failures in a row the address waits 1 s, twice as long after each
//   further failure up to kMaxLockout; a success of the address ends the row;
// - it fails at most kFailureBudget times in kBudgetWindow, whatever successes come between:
//   the count drains evenly over the window, and past it the address waits until it drained;
// and per IPv6 /64, whose addresses one subscriber holds: past kSubnetBudget failures in
// kBudgetWindow its addresses wait, but for one that logged in within kTrust, which its own
// count judges alone (a neighbour cannot shut it out). A connection on which the right password
// was accepted is judged on its own while its address waits, until it fails once or idles
// kConnectionIdle: a guesser on the admin's own address cannot shut out a console that is open.
// Addresses and /64s are kept in tables of their own, each of at most kMaxClients entries, so
// that a guesser rotating over a /16 of IPv4 addresses or as many /64s is held at each; a full
// table forgets the entry whose last failure is oldest, addresses that logged in last. Each
// failure costs a lookup and a move in a list, however full the tables.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr int kFailureBudget = 20;
  static constexpr int kSubnetBudget = 50;
  // Of each table: 65,536 addresses or /64s of one guesser, and room for the others. About
  // 190 bytes an entry (record, list and index): 12.4 MiB a full table.
  static constexpr std::size_t kMaxClients = 65536 + 4096;
  // Connections of one address judged on their own, the most recently used kept.
  static constexpr std::size_t kTrustedConnections = 8;
  static constexpr ostrel::Duration kFirstLockout = std::chrono::seconds(1);
  static constexpr ostrel::Duration kMaxLockout = std::chrono::seconds(60);
  static constexpr ostrel::Duration kBudgetWindow = std::chrono::minutes(10);
  static constexpr ostrel::Duration kTrust = std::chrono::hours(24);
  static constexpr ostrel::Duration kConnectionIdle = std::chrono::minutes(2);

  explicit LoginThrottle(ostrel::Clock& clock) : clock_(clock) {}

  // The time left before a request from `remote` ("ip:port", which names its connection) may
  // try; zero when it may now.
  ostrel::Duration Wait(std::string_view remote);
  // Counts a failure of a request from `remote`; the failures in a row of its address.
  int Failed(std::string_view remote);
  void Succeeded(std::string_view remote);
  // The addresses and /64s kept.
  std::size_t Clients() const;

 private:
  using Key = goutils::dnet::PeerAddress;
  struct Record {
    Key key;
    bool trusted_list = false;  // in the table's list of addresses that logged in
    int streak = 0;
    // Failures not drained yet, as of `drained`.
    double spent = 0;
    ostrel::MonoTime drained;
    ostrel::MonoTime until;  // the end of the row's wait
    ostrel::MonoTime trusted_until;
    // Connections whose right password was accepted ("ip:port"), and when they last were.
    std::vector<std::pair<std::string, ostrel::MonoTime>> connections;
  };
  // Records by key, in two lists: those that failed, the latest failure first, and the
  // addresses that logged in, the latest login first (so those whose trust ran out last).
  class Table {
   public:
    Record* Find(const Key& key);
    // The record of the key, made when there is none (the oldest failure forgotten when
    // full), moved to the front of the failures unless it is trusted at `now`.
    Record& Failed(const Key& key, ostrel::MonoTime now);
    // The record of the key, made when there is none, moved to the front of the logins.
    Record& LoggedIn(const Key& key, ostrel::MonoTime now);
    std::size_t Size() const { return index_.size(); }

   private:
    using List = std::list<Record>;
    List::iterator Make(const Key& key, ostrel::MonoTime now);
    void MoveTo(List& list, List::iterator it);

    List failed_;
    List trusted_;
    std::unordered_map<Key, List::iterator, goutils::dnet::PeerAddressHash> index_;
  };
  // Counts a failure against the budget of `per_window` failures in kBudgetWindow.
  static void Spend(Record& rec, int per_window, ostrel::MonoTime now);
  // The wait until the record's count drained below `per_window`.
  static ostrel::Duration BudgetWait(const Record& rec, int per_window, ostrel::MonoTime now);

  ostrel::Clock& clock_;
  mutable ostrel::Mutex mu_;
  Table addresses_ PEX_GUARDED_BY(mu_);
  Table subnets_ PEX_GUARDED_BY(mu_);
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
  // On any route of the mux: a request that carries the accepted credentials has its
  // connection admitted as the console's (goutils::gohttp::AdmitAsConsole), so what the admin
  // opens there (a download, a WebSocket) stays open under pressure. Nothing is counted: the
  // route answers the same whatever the credentials.
  void Vouch(const goutils::gohttp::Request& r);

  // Answers a refused request itself (403 cross-site, 429 while the client address is
  // slowed down after failed logins, 401 with WWW-Authenticate) and returns false; true
  // when the request may go on, its connection admitted as the console's. Every console reply
  // gets nosniff.
  bool Admit(goutils::gohttp::ResponseWriter& w, const goutils::gohttp::Request& r);

  std::int64_t FailedLogins() const { return failed_.load(); }
  std::int64_t CrossSiteRefusals() const { return cross_site_.load(); }
  LoginThrottle& Throttle() { return throttle_; }

 private:
  void LogFailure(const std::string& client, int failures);
  // Whether the request's Basic credentials are the accepted ones; counts nothing.
  bool Carries(const goutils::gohttp::Request& r);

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

// The client of a request as the rate limits count it: an IPv4 address without its port, an
// IPv6 one by its /64, as the shares count ("[2001:db8::1]:80" gives "2001:db8::/64"): one
// subscriber's rotating addresses are one client.
std::string ClientAddress(std::string_view remote_addr);
// The address a login comes from: an IPv4 address, or an IPv6 one whole ("2001:db8::1").
std::string LoginAddress(std::string_view remote_addr);

// The password kept in `path`: read when the file exists, else 24 random letters and digits
// written to a new file of mode 0600. Errors for a file that cannot be read or made, or that
// others may read.
ostrel::Result<std::string> LoadOrCreatePasswordFile(const std::string& path);

}  // namespace plg::plgnet
