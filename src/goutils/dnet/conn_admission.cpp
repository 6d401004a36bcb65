// Admission of accepted connections: the descriptor reserve, shared by every listener of the
// process, the pressure threshold past which the heaviest address yields, and each listener's
// per-address floor and ceiling.
#include "goutils/dnet/conn_admission.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "goutils/utils/logger.h"

namespace goutils::dnet {

namespace {

// A limit without end is counted as this many.
constexpr std::int64_t kUnlimited = 1 << 20;

std::int64_t LimitOf(rlim_t v) {
  return v == RLIM_INFINITY ? kUnlimited
                            : std::min<std::int64_t>(static_cast<std::int64_t>(v), kUnlimited);
}

// Refusals for the reserve, of every listener: a burst ends at an admission well below it.
RefusalBurst& ReserveBurst() {
  static auto* burst = new RefusalBurst();
  return *burst;
}

// Every listener's connections: the descriptors are the process's, so the heaviest address on
// any listener yields to a lighter one on another.
const std::shared_ptr<ShareGroup>& Listeners() {
  static auto* group = new std::shared_ptr<ShareGroup>(std::make_shared<ShareGroup>());
  return *group;
}

// The descriptors the process has open, or -1.
std::int64_t CountOpen() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir))
    n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the folder's own
}

// What the process holds besides its peers' connections (listeners, sources, databases,
// files), counted at most once a second: a peer that left or yielded leaves a hole that the
// next accept fills at a low number, and peers taking the holes would otherwise take the
// process past the threshold by what it holds itself. The connection being admitted is open
// and not yet a peer's: counted as the process's own, it would count twice once admitted.
std::int64_t OwnDescriptors(std::int64_t peers) {
  static std::atomic<std::int64_t> own{0};
  static std::atomic<std::int64_t> counted_at{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t at = counted_at.load(std::memory_order_relaxed);
  if ((at == 0 || now - at >= 1000) && counted_at.compare_exchange_strong(at, now)) {
    if (const std::int64_t open = CountOpen(); open >= 0) {
      own.store(std::max<std::int64_t>(0, open - peers - 1), std::memory_order_relaxed);
    }
  }
  return own.load(std::memory_order_relaxed);
}

}  // namespace

std::int64_t DescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return LimitOf(r.rlim_cur);
}

std::int64_t RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      utils::GlobalLogger().Warnf("descriptor limit stays at %d: cannot raise it to %d",
                                  LimitOf(r.rlim_cur), LimitOf(r.rlim_max));
    }
  }
  return DescriptorLimit();
}

std::int64_t DescriptorReserve(std::int64_t limit) {
  return std::max<std::int64_t>(32, limit / 16);
}

std::int64_t DefaultConnsPerAddress(std::int64_t limit) {
  return std::max<std::int64_t>(16, limit / 8);
}

ConnAdmission::ConnAdmission(std::string name, Reserve reserve, std::string setting)
    : name_(std::move(name)),
      reserve_(reserve),
      conns_(std::make_shared<AddressShares>(name_ + " connections", std::move(setting),
                                             AddressShares::Victim::kNewest, Listeners())) {}

std::int64_t ConnAdmission::MaxPerAddress(std::int64_t limit) const {
  const std::int64_t n = max_per_address_.load(std::memory_order_relaxed);
  return n > 0 ? n : DefaultConnsPerAddress(limit);
}

Share ConnAdmission::ShareAt(std::int64_t limit) const {
  const std::int64_t set = max_per_address_.load(std::memory_order_relaxed);
  return set > 0 ? Share{set, set} : Share{DefaultConnsPerAddress(limit), 0};
}

Room ConnAdmission::RoomAt(std::int64_t open, std::int64_t limit, Reserve reserve) {
  if (!WithinReserve(open, limit, reserve)) return Room::kNone;
  return open < limit - 2 * DescriptorReserve(limit) ? Room::kPlenty : Room::kShort;
}

bool ConnAdmission::WithinReserve(std::int64_t open, std::int64_t limit, Reserve reserve) {
  const std::int64_t kept = DescriptorReserve(limit);
  return open < limit - (reserve == Reserve::kConsole ? kept / 2 : kept);
}

bool ConnAdmission::Admit(int fd, std::string_view remote, ShareLease& lease) {
  const std::int64_t limit = DescriptorLimit();
  RefusalBurst& burst = ReserveBurst();
  // All below the accepted descriptor are open, and so are the peers' connections: a peer that
  // left, or yielded, leaves a hole that the next descriptor fills, and at the holes' numbers
  // alone the peers would take past the reserve.
  const std::int64_t peers = Listeners()->Total();
  std::int64_t open = std::max<std::int64_t>(fd, peers);
  // Near the threshold, what the process holds itself counts too.
  if (open >= limit - 3 * DescriptorReserve(limit)) {
    open = std::max(open, peers + OwnDescriptors(peers));
  }
  const Room room = RoomAt(open, limit, reserve_);
  if (room == Room::kPlenty) {
    if (const std::uint64_t n = burst.End(); n > 1) {
      utils::GlobalLogger().Warnf("%d connections refused to keep the descriptor reserve", n);
    }
  }
  // Past the reserve only a lighter address is served, once the heaviest address gave two
  // connections back (AddressShares::TryTake). What peers leave to the console is for its own
  // pages: a connection taken there yields before any other unless it is answered on them.
  if (reserve_ == Reserve::kConsole && !WithinReserve(open, limit, Reserve::kPeers)) {
    lease.YieldFirst();
  }
  if (lease.Take(conns_, PeerAddress::Of(remote), 1, ShareAt(limit), room, "a connection")) {
    return true;
  }
  if (room == Room::kNone) {
    if (burst.Refused()) {
      utils::GlobalLogger().Warnf(
          "%s: connection of %s refused: %d descriptors of %d open, the last %d kept for the "
          "console, sources and connected peers",
          name_, std::string(remote), open, limit, DescriptorReserve(limit));
    }
  }
  return false;
}

}  // namespace goutils::dnet
