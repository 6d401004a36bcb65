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
// and, coarser, per IPv6 /64 (kSubnetBudget) and per network (an IPv4 /16 or an IPv6 /48,
// kNetworkBudget): past its budget in kBudgetWindow each holds its addresses, but for one that
// logged in within kTrust, which its own count judges alone (a neighbour cannot shut it out).
// No count spans networks: strangers guessing from other networks never hold a login.
// A connection on which the right password was accepted is judged on its own while its address
// waits, until it fails once or idles kConnectionIdle: a guesser on the admin's own address
// cannot shut out a console that is open.
// Addresses, /64s and networks are kept in tables of their own, each of at most kMaxClients
// entries, so that a guesser rotating over a /16 of IPv4 addresses or as many /64s is held at
// each; a full table forgets the entry whose last failure is oldest, addresses that logged in
// last. What a rotation past the address tables makes them forget, the networks' budgets still
// hold (every IPv4 /16 fits in their table); one over more IPv6 /48s than it holds meets the
// forgotten ones afresh. Each failure costs a few lookups and moves in lists, however full the
// tables.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr int kFailureBudget = 20;
  static constexpr int kSubnetBudget = 50;
  // Far above what honest users mistype (a failure every 3 s from one network for ten minutes),
  // and low enough that a guesser over a /16 gets 20 guesses a minute.
  static constexpr int kNetworkBudget = 200;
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

  explicit LoginThrottle(ostrel::Clock& clock) : LoginThrottle(clock, kNetworkBudget) {}
  // `network_budget` 0: none (tests of the finer counts).
  LoginThrottle(ostrel::Clock& clock, int network_budget)
      : clock_(clock), network_budget_(network_budget) {}

  // What a try of a password made of it: held (the password is not looked at), accepted, or
  // refused as the failure in a row of its address (`failures`).
  enum class Verdict { kHeld, kAccepted, kRefused };
  struct Judgement {
    Verdict verdict;
    int failures = 0;
  };
  // Judges a try from `remote` ("ip:port", which names its connection) whose password was
  // `right`, in one step: held while the throttle makes it wait, else counted as a success or
  // a failure. Tries that come at once cannot all pass the same wait.
  Judgement Try(std::string_view remote, bool right);

  // The time left before a request from `remote` may try; zero when it may now.
  ostrel::Duration Wait(std::string_view remote);
  // Counts a failure of a request from `remote`; the failures in a row of its address.
  int Failed(std::string_view remote);
  void Succeeded(std::string_view remote);
  // The addresses and /64s kept.
  std::size_t Clients() const;
  // The networks kept.
  std::size_t Networks() const;

 private:
  using Key = goutils::dnet::PeerAddress;
  // What a remote is counted as: its address (an IPv6 one whole), /64 and network.
  struct Keys {
    explicit Keys(std::string_view remote)
        : address(Key::Exact(remote)), subnet(address.Cut(32, 64)), network(address.Cut(16, 48)) {}
    Key address, subnet, network;
  };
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
  ostrel::Duration WaitLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now)
      PEX_REQUIRES(mu_);
  int FailedLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now)
      PEX_REQUIRES(mu_);
  void SucceededLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now)
      PEX_REQUIRES(mu_);

  ostrel::Clock& clock_;
  const int network_budget_;
  mutable ostrel::Mutex mu_;
  Table addresses_ PEX_GUARDED_BY(mu_);
  Table subnets_ PEX_GUARDED_BY(mu_);
  Table networks_ PEX_GUARDED_BY(mu_);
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

  // What the console made of the Basic credentials a request carries: none (no Basic
  // credentials, or a request from another site, whose are never tried), held by the throttle
  // (the password is not looked at), accepted, refused.
  enum class Verdict { kNone, kHeld, kAccepted, kRefused };
  // Judges the request's credentials once, whatever its route and however many hooks, screens
  // and guards ask (the verdict is kept on the request): a wrong password is a failure of its
  // address (counted, logged); an accepted one gives the request the console's rank while it is
  // served (goutils::gohttp::AdmitAsConsole): what the admin opens on any route stays open
  // under pressure, and its body is not held from the strangers' budget.
  Verdict Judge(goutils::gohttp::Request& r);

  // Answers a refused request itself (403 cross-site, 429 while the client address is held
  // after failed logins, 401 with WWW-Authenticate) and returns false; true when the request's
  // credentials were accepted (Judge). Every console reply gets nosniff.
  bool Admit(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);

  std::int64_t FailedLogins() const { return failed_.load(); }
  std::int64_t CrossSiteRefusals() const { return cross_site_.load(); }
  LoginThrottle& Throttle() { return throttle_; }

 private:
  void LogFailure(const std::string& client, int failures);
  // Whether the request's Basic credentials are the accepted ones; counts nothing. Takes the
  // same time whatever is sent.
  bool Carries(std::string_view basic);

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
