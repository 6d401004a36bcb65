// Console authentication, cross-site refusal and the password file.
#include "plg/plgnet/console_access.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "goutils/dnet/peer_address.h"
#include "goutils/utils/logger.h"
#include "ostrel/base64.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/random.h"
#include "ostrel/unicode.h"

namespace plg::plgnet {

// The direct SHA-256 functions, which the library marks as old: its one-shot call sets up
// its providers and configuration first, megabytes of pages held from start-up on for the
// one digest the console makes then.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string SecretDigest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}
#pragma GCC diagnostic pop

bool SameDigest(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

namespace {

// "scheme://host[:port]" of an Origin, lower case; empty when it is not of that form.
std::string OriginHost(std::string_view origin, std::string& scheme) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  scheme = ostrel::ToLower(origin.substr(0, sep));
  std::string_view host = origin.substr(sep + 3);
  if (host.empty() || host.find('/') != std::string_view::npos) return {};
  return ostrel::ToLower(host);
}

std::string SysError(std::string_view op, const std::string& path) {
  return ostrel::Sprintf("%s %s: %s", op, path, std::strerror(errno));
}

// The most a list of logins takes: kMaxLogins lines of an IPv6 address and a time.
constexpr std::size_t kMaxLoginsFile = 64 * LoginThrottle::kMaxLogins;

// Reads at most `max` bytes of a file that only its owner may read into `text`; `missing` when
// there is no such file.
ostrel::Error ReadOwnerOnlyFile(const std::string& path, std::size_t max, std::string& text,
                                bool& missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return ostrel::NewError(SysError("open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    return ostrel::NewError(ostrel::Sprintf("%s: others may read the file (chmod 600 it)", path));
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= max)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (text.size() > max) {
    return ostrel::NewError(ostrel::Sprintf("%s: over %d bytes", path, max));
  }
  return nullptr;
}

}  // namespace

LoginThrottle::Record* LoginThrottle::Table::Find(const Key& key) {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &*it->second;
}

void LoginThrottle::Table::MoveTo(List& list, List::iterator it) {
  list.splice(list.begin(), it->trusted_list ? trusted_ : failed_, it);
  it->trusted_list = &list == &trusted_;
}

LoginThrottle::Table::List::iterator LoginThrottle::Table::Make(const Key& key,
                                                                ostrel::MonoTime now) {
  if (index_.size() >= kMaxClients) {
    // An address whose trust ran out is kept as one that has just failed, then forgotten in
    // its turn; those that logged in go last, else failures from many addresses would make the
    // table forget the admin's.
    while (!trusted_.empty() && trusted_.back().trusted_until <= now)
      MoveTo(failed_, std::prev(trusted_.end()));
    List& from = failed_.empty() ? trusted_ : failed_;
    index_.erase(from.back().key);
    from.pop_back();
  }
  Record& rec = failed_.emplace_front();
  rec.key = key;
  rec.drained = now;
  index_.emplace(key, failed_.begin());
  return failed_.begin();
}

LoginThrottle::Record& LoginThrottle::Table::Failed(const Key& key, ostrel::MonoTime now) {
  const auto found = index_.find(key);
  const List::iterator it = found == index_.end() ? Make(key, now) : found->second;
  if (!it->trusted_list || it->trusted_until <= now) MoveTo(failed_, it);
  return *it;
}

LoginThrottle::Record& LoginThrottle::Table::LoggedIn(const Key& key, ostrel::MonoTime now) {
  const auto found = index_.find(key);
  const List::iterator it = found == index_.end() ? Make(key, now) : found->second;
  MoveTo(trusted_, it);
  return *it;
}

void LoginThrottle::Spend(Record& rec, int per_window, ostrel::MonoTime now) {
  const double drained = std::chrono::duration<double>(now - rec.drained) /
                         std::chrono::duration<double>(kBudgetWindow) * per_window;
  // Drained to nothing at most: quiet time banks no credit (one guess, then a quiet day, would
  // give a /64 thousands of free guesses).
  rec.spent = std::max(0.0, rec.spent - drained) + 1;
  rec.drained = now;
}

ostrel::Duration LoginThrottle::BudgetWait(const Record& rec, int per_window,
                                           ostrel::MonoTime now) {
  // Drained to per_window - 1, the next failure is within the budget.
  const double over = rec.spent - (per_window - 1);
  if (over <= 0) return ostrel::Duration(0);
  const auto drain =
      std::chrono::duration_cast<ostrel::Duration>(kBudgetWindow * over / per_window);
  return rec.drained + drain > now ? rec.drained + drain - now : ostrel::Duration(0);
}

void LoginThrottle::EndBurst(Record& rec, ostrel::Duration wait, int per_window,
                             ostrel::MonoTime now) {
  if (rec.holds.InBurst() == 0 || wait > ostrel::Duration(0)) return;
  const double drained = std::chrono::duration<double>(now - rec.drained) /
                         std::chrono::duration<double>(kBudgetWindow) * per_window;
  if (rec.spent - drained < per_window / 2.0) (void)rec.holds.End();
}

LoginThrottle::Hold LoginThrottle::WaitLocked(const Keys& keys, std::string_view remote,
                                              ostrel::MonoTime now) {
  Hold hold;
  auto judge = [&](Record& rec, Count count, int per_window, ostrel::Duration wait) {
    wait = std::max(wait, BudgetWait(rec, per_window, now));
    EndBurst(rec, wait, per_window, now);
    if (wait > hold.wait) hold = {wait, &rec, count};
  };
  if (Record* rec = addresses_.Find(keys.address)) {
    for (const auto& [conn, used] : rec->connections) {
      if (conn == remote && now - used <= kConnectionIdle) return {};
    }
    judge(
        *rec, Count::kAddress, kFailureBudget,
        rec->streak >= kFreeFailures && rec->until > now ? rec->until - now : ostrel::Duration(0));
    // An address that logged in is judged by its own count alone.
    if (rec->trusted_until > now) return hold;
  }
  // An IPv6 address is kept whole, its /64 apart.
  if (keys.subnet != keys.address) {
    if (Record* rec = subnets_.Find(keys.subnet))
      judge(*rec, Count::kSubnet, kSubnetBudget, ostrel::Duration(0));
  }
  if (network_budget_ > 0) {
    if (Record* rec = networks_.Find(keys.network))
      judge(*rec, Count::kNetwork, network_budget_, ostrel::Duration(0));
  }
  return hold;
}

int LoginThrottle::FailedLocked(const Keys& keys, std::string_view remote, ostrel::MonoTime now) {
  if (keys.subnet != keys.address) Spend(subnets_.Failed(keys.subnet, now), kSubnetBudget, now);
  if (network_budget_ > 0) Spend(networks_.Failed(keys.network, now), network_budget_, now);
  Record& rec = addresses_.Failed(keys.address, now);
  Spend(rec, kFailureBudget, now);
  rec.streak++;
  // A wrong password on a connection that had the right one: it is judged as any other now.
  std::erase_if(rec.connections, [&](const auto& c) { return c.first == remote; });
  if (rec.streak >= kFreeFailures) {
    ostrel::Duration lockout = kFirstLockout;
    for (int i = kFreeFailures; i < rec.streak && lockout < kMaxLockout; i++)
      lockout *= 2;
    rec.until = now + std::min(lockout, kMaxLockout);
  }
  return rec.streak;
}

bool LoginThrottle::SucceededLocked(const Keys& keys, std::string_view remote,
                                    ostrel::MonoTime now) {
  Record& rec = addresses_.LoggedIn(keys.address, now);
  const bool told = rec.trusted_until <= now || now - rec.login_told >= kLoginTold;
  if (told) rec.login_told = now;
  rec.streak = 0;
  rec.trusted_until = now + kTrust;
  rec.login_at = clock_.Now().Unix();
  auto& conns = rec.connections;
  std::erase_if(conns, [&](const auto& c) { return c.first == remote; });
  if (conns.size() >= kTrustedConnections) {
    conns.erase(std::min_element(conns.begin(), conns.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  conns.emplace_back(std::string(remote), now);
  return told;
}

LoginThrottle::Judgement LoginThrottle::Try(std::string_view remote, bool right) {
  const Keys keys(remote);
  ostrel::MutexLock lock(mu_);
  const ostrel::MonoTime now = clock_.Mono();
  if (const Hold hold = WaitLocked(keys, remote, now); hold.by) {
    Judgement held{Verdict::kHeld};
    held.held_by = hold.count;
    held.held_key = hold.by->key.Text();
    held.wait = hold.wait;
    // The bursts are of held logins: a guess that is held tells the operator nothing.
    held.first_held = right && hold.by->holds.Refused();
    return held;
  }
  if (right) {
    Judgement accepted{Verdict::kAccepted};
    accepted.login_told = SucceededLocked(keys, remote, now);
    return accepted;
  }
  return {Verdict::kRefused, FailedLocked(keys, remote, now)};
}

ostrel::Duration LoginThrottle::Wait(std::string_view remote) {
  const Keys keys(remote);
  ostrel::MutexLock lock(mu_);
  return WaitLocked(keys, remote, clock_.Mono()).wait;
}

int LoginThrottle::Failed(std::string_view remote) {
  const Keys keys(remote);
  ostrel::MutexLock lock(mu_);
  return FailedLocked(keys, remote, clock_.Mono());
}

void LoginThrottle::Succeeded(std::string_view remote) {
  const Keys keys(remote);
  ostrel::MutexLock lock(mu_);
  (void)SucceededLocked(keys, remote, clock_.Mono());
}

std::vector<LoginThrottle::Login> LoginThrottle::Logins() const {
  ostrel::MutexLock lock(mu_);
  const ostrel::MonoTime now = clock_.Mono();
  std::vector<Login> logins;
  for (const Record& rec : addresses_.Logins()) {
    if (rec.trusted_until <= now || logins.size() >= kMaxLogins) break;
    logins.push_back({rec.key.Text(), rec.login_at});
  }
  return logins;
}

void LoginThrottle::Restore(const std::vector<Login>& logins) {
  std::vector<Login> sorted(logins);
  // The latest last, so it is the first of the table's logins.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Login& a, const Login& b) { return a.at < b.at; });
  ostrel::MutexLock lock(mu_);
  const ostrel::MonoTime now = clock_.Mono();
  const std::int64_t wall = clock_.Now().Unix();
  const std::int64_t trust = std::chrono::duration_cast<std::chrono::seconds>(kTrust).count();
  for (const Login& login : sorted) {
    const Key key = Key::Exact(login.address);
    if (key.Empty() || login.at > wall || wall - login.at >= trust) continue;
    Record& rec = addresses_.LoggedIn(key, now);
    rec.trusted_until = now + std::chrono::seconds(login.at + trust - wall);
    rec.login_at = login.at;
    rec.login_told = now;
  }
}

std::size_t LoginThrottle::Clients() const {
  ostrel::MutexLock lock(mu_);
  return addresses_.Size() + subnets_.Size();
}

std::size_t LoginThrottle::Networks() const {
  ostrel::MutexLock lock(mu_);
  return networks_.Size();
}

std::string ClientAddress(std::string_view remote_addr) {
  const auto peer = goutils::dnet::PeerAddress::Of(remote_addr);
  return peer.Empty() ? std::string(remote_addr) : peer.Text();
}

std::string LoginAddress(std::string_view remote_addr) {
  const auto peer = goutils::dnet::PeerAddress::Exact(remote_addr);
  return peer.Empty() ? std::string(remote_addr) : peer.Text();
}

ConsoleAccess::ConsoleAccess(ostrel::Clock& clock)
    : throttle_(clock), log_limit_(1, 10, clock), held_log_limit_(1, 10, clock) {}

void ConsoleAccess::SetLogType(std::string type) {
  ostrel::MutexLock lock(mu_);
  log_type_ = std::move(type);
}

std::string ConsoleAccess::LogType() {
  ostrel::MutexLock lock(mu_);
  return log_type_;
}

void ConsoleAccess::LogFailure(const std::string& client, int failures) {
  if (!log_limit_.Allow()) return;
  goutils::utils::GlobalLogger().WarnTypef(LogType(), "console login failed from %s (%d in a row)",
                                           client, failures);
}

void ConsoleAccess::LogHeld(const std::string& client, const LoginThrottle::Judgement& judged) {
  if (!held_log_limit_.Allow()) return;
  static constexpr const char* kCounts[] = {"address", "/64", "network"};
  goutils::utils::GlobalLogger().WarnTypef(
      LogType(),
      "console logins from the %s %s are held after too many failed logins from there (%s "
      "waits %d s)",
      kCounts[static_cast<int>(judged.held_by)], judged.held_key, client,
      static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(judged.wait).count()));
}

void ConsoleAccess::SetCredentials(std::string_view user, std::string_view password) {
  std::string digest;
  if (!password.empty()) digest = SecretDigest(std::string(user) + ":" + std::string(password));
  ostrel::MutexLock lock(mu_);
  digest_ = std::move(digest);
  user_ = user;
}

bool ConsoleAccess::IsCrossSite(const goutils::gohttp::Request& r) {
  const std::string site = ostrel::ToLower(r.header.Get("Sec-Fetch-Site"));
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  const std::string origin = r.header.Get("Origin");
  if (origin.empty()) return false;
  std::string scheme;
  const std::string host = OriginHost(origin, scheme);
  if (host.empty() || (scheme != "http" && scheme != "https")) return true;
  return host != ostrel::ToLower(r.host);
}

bool ConsoleAccess::Carries(std::string_view given) {
  const std::string digest = SecretDigest(given);
  ostrel::MutexLock lock(mu_);
  return !given.empty() && SameDigest(digest, digest_);
}

bool ConsoleAccess::NamesUser(std::string_view given) {
  const std::size_t colon = given.find(':');
  if (colon == std::string_view::npos) return false;
  ostrel::MutexLock lock(mu_);
  return given.substr(0, colon) == user_;
}

ConsoleAccess::Verdict ConsoleAccess::Judge(goutils::gohttp::Request& r, Route route) {
  if (r.credentials.by == this) return static_cast<Verdict>(r.credentials.verdict);
  Verdict verdict = Verdict::kNone;
  const std::string auth = r.header.Get("Authorization");
  // Another scheme is no credentials of the console's (a plug-in's token), and the password
  // of a request from another site is never tried, as the console never answers one.
  if (auth.size() > 6 && ostrel::EqualFold(std::string_view(auth).substr(0, 6), "Basic ") &&
      !IsCrossSite(r)) {
    std::string given;
    if (auto [raw, err] = ostrel::Base64Decode(std::string_view(auth).substr(6)); !err)
      given.assign(raw.begin(), raw.end());
    // Another user's credentials on another route are a third party's (a proxy that asks its
    // own users and forwards what they send): no try of the console's password.
    if (route == Route::kOther && !NamesUser(given)) return Verdict::kNone;
    // Looked at whatever the throttle says, so the time taken tells nothing.
    const bool right = Carries(given);
    const LoginThrottle::Judgement judged = throttle_.Try(r.remote_addr, right);
    switch (judged.verdict) {
      case LoginThrottle::Verdict::kHeld:
        verdict = Verdict::kHeld;
        if (judged.first_held) LogHeld(LoginAddress(r.remote_addr), judged);
        break;
      case LoginThrottle::Verdict::kAccepted:
        verdict = Verdict::kAccepted;
        goutils::gohttp::AdmitAsConsole(r);
        if (judged.login_told) SaveLogins();
        break;
      case LoginThrottle::Verdict::kRefused:
        verdict = Verdict::kRefused;
        failed_.fetch_add(1);
        LogFailure(LoginAddress(r.remote_addr), judged.failures);
        break;
    }
  }
  r.credentials = {this, static_cast<int>(verdict)};
  return verdict;
}

ostrel::Error ConsoleAccess::KeepLoginsIn(const std::string& path) {
  ostrel::MutexLock lock(logins_mu_);
  if (path == logins_file_) return nullptr;
  logins_file_ = path;
  std::string text;
  bool missing = false;
  if (ostrel::Error err = ReadOwnerOnlyFile(path, kMaxLoginsFile, text, missing)) return err;
  auto [logins, err] = ParseLogins(text);
  if (err) return ostrel::NewError(path + ": " + ostrel::ErrText(err));
  throttle_.Restore(logins);
  return nullptr;
}

void ConsoleAccess::SaveLogins() {
  ostrel::MutexLock lock(logins_mu_);
  if (logins_file_.empty()) return;
  if (ostrel::Error err = ostrel::ReplaceFile(logins_file_, FormatLogins(throttle_.Logins()))) {
    goutils::utils::GlobalLogger().WarnTypef(LogType(), "console logins not kept: %s",
                                             ostrel::ErrText(err));
  }
}

bool ConsoleAccess::Admit(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (IsCrossSite(r)) {
    cross_site_.fetch_add(1);
    goutils::gohttp::Error(w, "cross-site request refused", 403);
    return false;
  }
  const Verdict verdict = Judge(r, Route::kConsolePage);
  if (verdict == Verdict::kAccepted) return true;
  // Asking without credentials while the address waits gets the wait too.
  if (verdict == Verdict::kHeld || verdict == Verdict::kNone) {
    if (const ostrel::Duration wait = throttle_.Wait(r.remote_addr); wait > ostrel::Duration(0)) {
      const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
      w.Header().Set("Retry-After", std::to_string(secs));
      goutils::gohttp::Error(w, "too many failed logins, try again later", 429);
      return false;
    }
  }
  w.Header().Set("WWW-Authenticate", "Basic realm=\"pexhost console\", charset=\"UTF-8\"");
  goutils::gohttp::Error(w, "Unauthorized", 401);
  return false;
}

std::string FormatLogins(const std::vector<LoginThrottle::Login>& logins) {
  std::string text = "# console logins of the last day: address, Unix time\n";
  for (const auto& login : logins)
    text += ostrel::Sprintf("%s %d\n", login.address, static_cast<long long>(login.at));
  return text;
}

ostrel::Result<std::vector<LoginThrottle::Login>> ParseLogins(std::string_view text) {
  std::vector<LoginThrottle::Login> logins;
  int line_no = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++line_no;
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t space = line.find(' ');
    LoginThrottle::Login login;
    const std::string_view at = space == std::string_view::npos ? "" : line.substr(space + 1);
    const auto [end_at, ec] = std::from_chars(at.data(), at.data() + at.size(), login.at);
    if (space == std::string_view::npos || ec != std::errc() || end_at != at.data() + at.size() ||
        goutils::dnet::PeerAddress::Exact(line.substr(0, space)).Empty()) {
      return {{}, ostrel::NewError(ostrel::Sprintf("line %d is no login", line_no))};
    }
    login.address = std::string(line.substr(0, space));
    logins.push_back(std::move(login));
  }
  return {std::move(logins), nullptr};
}

ostrel::Result<std::string> LoadOrCreatePasswordFile(const std::string& path) {
  std::string text;
  bool missing = false;
  ostrel::Error read = ReadOwnerOnlyFile(path, 4096, text, missing);
  if (!read) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    if (text.empty()) return {std::string(), ostrel::NewError(path + ": empty password file")};
    return {text, nullptr};
  }
  if (!missing) return {std::string(), read};
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 24> raw{};
  if (auto err = ostrel::SecureRandom(raw)) return {std::string(), err};
  std::string password;
  for (std::uint8_t b : raw)
    password += kLetters[b % kLetters.size()];
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {std::string(), ostrel::NewError(SysError("create", path))};
  const std::string line = password + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) return {std::string(), ostrel::NewError(SysError("write", path))};
  return {password, nullptr};
}

}  // namespace plg::plgnet
