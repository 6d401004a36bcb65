// The guard of dialled links against a silent path: the socket options, and one watch over every
// guarded socket that gives up a link whose peer answers nothing while something waits.
#include "goutils/dnet/silent_path.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"

namespace goutils::dnet {

namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Linux 6.15's cap on the retransmission time-out, which the system's headers may not name yet.
constexpr int kTcpRtoMaxMs = 44;
// The shortest gap between two looks.
constexpr std::chrono::milliseconds kSoonest{10};
// Links given up whose held bytes are kept for their owners to ask; the oldest go first.
constexpr std::size_t kHeldKept = 1024;

int Ms(std::chrono::milliseconds d) {
  return static_cast<int>(d.count());
}

// The identity of the socket behind a descriptor, never reused while the system runs: a
// descriptor closed and given to another socket no longer shows it.
bool Cookie(int fd, std::uint64_t* cookie) {
  socklen_t len = sizeof *cookie;
  return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, cookie, &len) == 0;
}

std::string AddressText(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (get(fd, ep.data(), &len) != 0) return "?";
  ep.resize(len);
  return EndpointText(ep);
}

class Watch {
 public:
  void Add(int fd, std::uint64_t cookie) {
    ostrel::MutexLock lock(mu_);
    links_.insert_or_assign(fd, Link(cookie));
    if (!timer_) timer_.emplace(IoContext());
    if (!armed_) Arm();
  }

  std::size_t Size() {
    ostrel::MutexLock lock(mu_);
    return links_.size();
  }

  std::optional<std::uint64_t> HeldWhenGivenUp(std::uint64_t cookie) {
    if (!any_held_.load(std::memory_order_relaxed)) return std::nullopt;
    ostrel::MutexLock lock(mu_);
    const auto it = held_.find(cookie);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Link {
    explicit Link(std::uint64_t c) : cookie(c) {}
    std::uint64_t cookie;
    // Connected, and the dial's time-out lifted.
    bool made = false;
    SilentPathJudge judge;
  };
  enum class Verdict { kKeep, kForget };
  enum class Held { kDone, kGone, kNoDescriptor };

  void Arm(SteadyClock::duration after = kSilentPathLook) PEX_REQUIRES(mu_) {
    armed_ = true;
    timer_->expires_after(after);
    timer_->async_wait([this](boost::system::error_code) { Look(); });
  }

  void Look() {
    std::vector<std::string> given_up;
    {
      ostrel::MutexLock lock(mu_);
      armed_ = false;
      const SteadyClock::time_point now = SteadyClock::now();
      SteadyClock::duration next = kSilentPathLook;
      for (auto it = links_.begin(); it != links_.end();) {
        if (LookAt(it->first, it->second, now, next, given_up) == Verdict::kForget) {
          it = links_.erase(it);
        } else {
          ++it;
        }
      }
      // A link due sooner is looked at then, so that it is given up at its time, not up to a
      // look later.
      if (!links_.empty()) Arm(std::max<SteadyClock::duration>(next, kSoonest));
    }
    for (const std::string& line : given_up)
      utils::GlobalLogger().Warnf("%s", line);
  }

  Verdict LookAt(int fd, Link& link, SteadyClock::time_point now, SteadyClock::duration& next,
                 std::vector<std::string>& given_up) PEX_REQUIRES(mu_) {
    std::uint64_t cookie = 0;
    if (!Cookie(fd, &cookie) || cookie != link.cookie) return Verdict::kForget;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return Verdict::kForget;
    // Not made yet (the kernel's time-out bounds the dial), or being closed by its owner.
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)
      return Verdict::kKeep;
    if (!link.made) {
      const int off = 0;
      const Held held = OnSocket(fd, link.cookie, [&](int s) {
        (void)::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &off, sizeof off);
      });
      if (held == Held::kGone) return Verdict::kForget;
      if (held == Held::kNoDescriptor) return Verdict::kKeep;  // lifted at the next look
      link.made = true;
    }
    PathSample s;
    s.heard =
        std::chrono::milliseconds(std::min(info.tcpi_last_ack_recv, info.tcpi_last_data_recv));
    s.rtt = std::chrono::microseconds(info.tcpi_rtt);
    s.rtt_var = std::chrono::microseconds(info.tcpi_rttvar);
    // Data, or a probe: of the window the peer keeps closed, or the keep-alive's of an idle link.
    s.outstanding = info.tcpi_unacked > 0 || info.tcpi_probes > 0;
    if (!link.judge.Dead(s, now)) {
      next = std::min(next, link.judge.Due(s, now));
      return Verdict::kKeep;
    }
    std::string line;
    int queued = 0;
    const Held held = OnSocket(fd, link.cookie, [&](int sock) {
      line = ostrel::Sprintf(
          "silent path: link %s to %s given up, its peer answered nothing for %.1f s",
          AddressText(sock, ::getsockname), AddressText(sock, ::getpeername),
          static_cast<double>(s.heard.count()) / 1000);
      // The disconnect empties the kernel's queue: what it held is kept for the owner to count.
      if (::ioctl(sock, SIOCOUTQ, &queued) != 0) queued = 0;
      // Disconnected as by a reset: every wait on the link ends with an error now, and its owner
      // closes it as after any failure of the path.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      if (::connect(sock, &unspec, sizeof unspec) != 0) ::shutdown(sock, SHUT_RDWR);
    });
    if (held == Held::kNoDescriptor) return Verdict::kKeep;  // given up at the next look
    if (queued > 0) KeepHeld(link.cookie, queued);
    if (held == Held::kDone) given_up.push_back(std::move(line));
    return Verdict::kForget;
  }

  void KeepHeld(std::uint64_t cookie, int held) PEX_REQUIRES(mu_) {
    if (held_order_.size() >= kHeldKept) {
      held_.erase(held_order_.front());
      held_order_.pop_front();
    }
    held_.insert_or_assign(cookie, static_cast<std::uint64_t>(held));
    held_order_.push_back(cookie);
    any_held_.store(true, std::memory_order_relaxed);
  }

  // Runs fn on a descriptor of its own for the socket, so that what it does cannot reach
  // another socket that took the number after the owner closed it.
  template <class F>
  static Held OnSocket(int fd, std::uint64_t cookie, F&& fn) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno == EBADF ? Held::kGone : Held::kNoDescriptor;
    std::uint64_t found = 0;
    const bool same = Cookie(own, &found) && found == cookie;
    if (same) fn(own);
    ::close(own);
    return same ? Held::kDone : Held::kGone;
  }

  ostrel::Mutex mu_;
  // By descriptor: a socket closed and its number given to a newly guarded one is replaced.
  std::unordered_map<int, Link> links_ PEX_GUARDED_BY(mu_);
  std::optional<asio::steady_timer> timer_ PEX_GUARDED_BY(mu_);
  bool armed_ PEX_GUARDED_BY(mu_) = false;
  // By cookie: the bytes a given-up link's kernel held for its peer, the latest kHeldKept.
  std::unordered_map<std::uint64_t, std::uint64_t> held_ PEX_GUARDED_BY(mu_);
  std::deque<std::uint64_t> held_order_ PEX_GUARDED_BY(mu_);
  std::atomic<bool> any_held_{false};
};

Watch& TheWatch() {
  static auto* w = new Watch();
  return *w;
}

}  // namespace

bool SilentPathJudge::Dead(const PathSample& s, SteadyClock::time_point now) {
  if (!s.outstanding) {
    waiting_since_.reset();
    return false;
  }
  if (!waiting_since_) waiting_since_ = now;
  return Due(s, now) <= SteadyClock::duration::zero();
}

SteadyClock::duration SilentPathJudge::Due(const PathSample& s, SteadyClock::time_point now) const {
  if (!waiting_since_) return SteadyClock::duration::max();
  const SteadyClock::duration answer =
      std::max<SteadyClock::duration>(std::chrono::seconds(1), 2 * (s.rtt + 4 * s.rtt_var));
  return std::max<SteadyClock::duration>(kSilentPathUnanswered - s.heard,
                                         answer - (now - *waiting_since_));
}

ostrel::Error GuardSilentPath(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  const bool made = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                    info.tcpi_state != TCP_CLOSE && info.tcpi_state != TCP_SYN_SENT;
  struct Option {
    int level;
    int name;
    const char* text;
    int value;
  };
  std::vector<Option> options = {
      {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", static_cast<int>(kSilentPathIdle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", static_cast<int>(kSilentPathProbeGap.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", kSilentPathProbes},
      {IPPROTO_TCP, kTcpRtoMaxMs, "TCP_RTO_MAX_MS", Ms(kSilentPathRetryCap)},
  };
  if (!made) {
    options.push_back(
        {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", Ms(kSilentPathUnanswered)});
  }
  ostrel::Error err;
  for (const Option& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof(o.value)) == 0) continue;
    // A system without the cap probes a closed window less often; nothing else changes.
    if (o.name == kTcpRtoMaxMs && errno == ENOPROTOOPT) continue;
    if (!err)
      err = ostrel::NewError(ostrel::Sprintf("setsockopt %s: %s", o.text, std::strerror(errno)));
  }
  std::uint64_t cookie = 0;
  if (!Cookie(fd, &cookie)) {
    return err ? err : ostrel::NewError(ostrel::Sprintf("SO_COOKIE: %s", std::strerror(errno)));
  }
  TheWatch().Add(fd, cookie);
  return err;
}

std::optional<std::uint64_t> SilentPathHeld(int fd) {
  std::uint64_t cookie = 0;
  if (!Cookie(fd, &cookie)) return std::nullopt;
  return TheWatch().HeldWhenGivenUp(cookie);
}

std::size_t SilentPathWatched() {
  return TheWatch().Size();
}

}  // namespace goutils::dnet
