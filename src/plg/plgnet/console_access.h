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
#include "goutils/dnet/refusal_burst.h"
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
  // 230 bytes an entry (record, list and index): 15 MiB a full table.
  static constexpr std::size_t kMaxClients = 65536 + 4096;
  // Connections of one address judged on their own, the most recently used kept.
  static constexpr std::size_t kTrustedConnections = 8;
  static constexpr ostrel::Duration kFirstLockout = std::chrono::seconds(1);
  static constexpr ostrel::Duration kMaxLockout = std::chrono::seconds(60);
  static constexpr ostrel::Duration kBudgetWindow = std::chrono::minutes(10);
  static constexpr ostrel::Duration kTrust = std::chrono::hours(24);
  static constexpr ostrel::Duration kConnectionIdle = std::chrono::minutes(2);
  // A login of an address in the list is told again (its day starts anew) this long after the
  // last time it was, not at each request of the admin.
  static constexpr ostrel::Duration kLoginTold = std::chrono::minutes(10);
  // The logins listed, the latest first.
  static constexpr std::size_t kMaxLogins = 1024;

  explicit LoginThrottle(ostrel::Clock& clock) : LoginThrottle(clock, kNetworkBudget) {}
  // `network_budget` 0: none (tests of the finer counts).
  LoginThrottle(ostrel::Clock& clock, int network_budget)
      : clock_(clock), network_budget_(network_budget) {}

  // What a try of a password made of it: held (the password is not looked at), accepted, or
  // refused as the failure in a row of its address (`failures`).
  enum class Verdict { kHeld, kAccepted, kRefused };
  // The count that holds a try.
  enum class Count { kAddress, kSubnet, kNetwork };
  struct Judgement {
    Verdict verdict;
    int failures = 0;
    // Of a held try: the count that holds it longest, that count's key ("10.0.0.0/16"), the
    // wait, and whether the try is a right password held first in the count's burst of holds
    // (or first after each RefusalBurst::kInterval of it), which the caller logs: an operator
    // refused with the right password learns why. A burst ends once a try finds the count not
    // holding and drained to half its budget.
    Count held_by = Count::kAddress;
    std::string held_key = {};
    ostrel::Duration wait{};
    bool first_held = false;
    // Of an accepted try: the address is new to the list of logins, or its login was last told
    // kLoginTold ago or more.
    bool login_told = false;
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
  // An address that logged in ("10.0.0.1", "2001:db8::1") and when, in Unix seconds.
  struct Login {
    std::string address;
    std::int64_t at;
  };
  // The addresses that logged in within kTrust, the latest first, at most kMaxLogins.
  std::vector<Login> Logins() const;
  // Takes logins of an earlier run, in any order: each address is judged by its own count until
  // kTrust after its login, as if it had logged in then. Addresses that are no address, and
  // logins over kTrust ago or to come, are left out.
  void Restore(const std::vector<Login>& logins);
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
    std::int64_t login_at = 0;    // the last login, in Unix seconds
    ostrel::MonoTime login_told;  // when a login of the address was last told
    goutils::dnet::RefusalBurst holds;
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
    // The addresses that logged in, the latest first (whether or not their trust ran out).
    const std::list<Record>& Logins() const { return trusted_; }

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
  // The longest wait of a remote's counts, and the count it is.
  struct Hold {
    ostrel::Duration wait{0};
    Record* by = nullptr;
    Count count = Count::kAddress;
  };
  // Ends the count's burst of holds once its wait is over and its count drained to half its
  // budget.
  static void EndBurst(Record& rec, ostrel::Duration wait, int per_window, ostrel::MonoTime now);
  Hold WaitLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now)
      PEX_REQUIRES(mu_);
  int FailedLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now)
      PEX_REQUIRES(mu_);
  // Whether the login is told (Judgement::login_told).
  bool SucceededLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now)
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
  // credentials, a request from another site, whose are never tried, or another user's outside
  // the console's pages), held by the throttle (the password is not looked at), accepted,
  // refused.
  enum class Verdict { kNone, kHeld, kAccepted, kRefused };
  // Where a request goes: a page of the console's, or another route of the mux (a file server,
  // a plug-in's route), where credentials of another user than the console's are a third
  // party's (a proxy's users) and no login.
  enum class Route { kConsolePage, kOther };
  // Judges the request's credentials once, whatever its route and however many hooks, screens
  // and guards ask (the verdict is kept on the request): a wrong password is a failure of its
  // address (counted, logged); an accepted one gives the request the console's rank while it is
  // served (goutils::gohttp::AdmitAsConsole): what the admin opens on any route stays open
  // under pressure, and its body is not held from the strangers' budget. A third party's
  // credentials on another route are not judged (nor kept: a console page judges them).
  Verdict Judge(goutils::gohttp::Request& r, Route route);

  // Keeps the list of the day's logins in `path` (owner-only, replaced whole as it changes) and
  // takes the logins it holds, when `path` is not the file kept already. A missing or broken
  // file gives no logins and an error, which the caller warns of.
  ostrel::Error KeepLoginsIn(const std::string& path);

  // Answers a refused request itself (403 cross-site, 429 while the client address is held
  // after failed logins, 401 with WWW-Authenticate) and returns false; true when the request's
  // credentials were accepted (Judge). Every console reply gets nosniff.
  bool Admit(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);

  std::int64_t FailedLogins() const { return failed_.load(); }
  std::int64_t CrossSiteRefusals() const { return cross_site_.load(); }
  LoginThrottle& Throttle() { return throttle_; }

 private:
  void LogFailure(const std::string& client, int failures);
  void LogHeld(const std::string& client, const LoginThrottle::Judgement& judged);
  // Whether decoded Basic credentials ("user:password") are the accepted ones; counts nothing.
  // Takes the same time whatever is sent.
  bool Carries(std::string_view given);
  // Whether decoded Basic credentials name the console's user.
  bool NamesUser(std::string_view given);
  // Writes the list of logins to the file kept; errors are warned of.
  void SaveLogins();
  std::string LogType();

  ostrel::Mutex mu_;
  // SHA-256 of "user:password", so the comparison takes the same time whatever is sent.
  std::string digest_ PEX_GUARDED_BY(mu_);
  std::string user_ PEX_GUARDED_BY(mu_);
  // Held while the list of logins is taken and written, so the last written is the latest.
  ostrel::Mutex logins_mu_;
  std::string logins_file_ PEX_GUARDED_BY(logins_mu_);
  std::string log_type_ PEX_GUARDED_BY(mu_) = "console";
  std::atomic<std::int64_t> failed_{0};
  std::atomic<std::int64_t> cross_site_{0};
  LoginThrottle throttle_;
  // At most a line a second (bursts of 10) about failed logins, however many guesses come,
  // and as many about held logins, which the failures' lines cannot starve.
  TokenBucket log_limit_;
  TokenBucket held_log_limit_;
};

// The client of a request as the rate limits count it: an IPv4 address without its port, an
// IPv6 one by its /64, as the shares count ("[2001:db8::1]:80" gives "2001:db8::/64"): one
// subscriber's rotating addresses are one client.
std::string ClientAddress(std::string_view remote_addr);
// The address a login comes from: an IPv4 address, or an IPv6 one whole ("2001:db8::1").
std::string LoginAddress(std::string_view remote_addr);

// The list of logins as its file holds it: a line "<address> <Unix seconds>" each, after a
// comment line; and back. Reading errors for any line that is neither.
std::string FormatLogins(const std::vector<LoginThrottle::Login>& logins);
ostrel::Result<std::vector<LoginThrottle::Login>> ParseLogins(std::string_view text);

// The password kept in `path`: read when the file exists, else 24 random letters and digits
// written to a new file of mode 0600. Errors for a file that cannot be read or made, or that
// others may read.
ostrel::Result<std::string> LoadOrCreatePasswordFile(const std::string& path);

}  // namespace plg::plgnet
