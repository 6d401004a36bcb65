// The one process-wide budget for bytes that peers make the host hold before they have shown
// who they are: request heads and bodies, half-received WebSocket messages, upload parts in
// memory; one client address holds at most a share of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "goutils/dnet/address_shares.h"
#include "goutils/dnet/peer_address.h"
#include "goutils/dnet/refusal_burst.h"

namespace goutils::dnet {

// Every such buffer takes its bytes here before it grows and gives them back when it is freed;
// past the limit, or past its address's share, a take is refused and the caller refuses the
// peer (503, WebSocket close 1009). An address's share is both its floor and its ceiling, so
// under pressure only a buffer whose bytes stopped coming or trickle yields
// (AddressShares::TryTake): past the limit a take is served once a stalled buffer of at least
// its size, of an address that keeps at least what the taker will hold, was refused (its
// connection closed), largest first. A buffer whose bytes keep coming at a worker's rate, or
// are all in, is never cut; a take that finds no stalled buffer is refused.
// Room is measured on what stays: the bytes of buffers told to yield are on their way back, and
// the sum passes the limit by them at most until they are freed. The first refusal of a burst
// is logged at once, the count once use falls below half the limit (an address's: below half
// its share). The sum is lock-free; a take or give of an address locks a shard of its table
// (buffers grow by doubling, so that is a few times per buffer).
class MemoryBudget {
 public:
  static constexpr std::int64_t kDefaultLimit = 32 << 20;

  // The clock judges how long a buffer's bytes have not come (tests use a manual one); what
  // stamps them (Activity) takes its times from the same clock.
  explicit MemoryBudget(std::int64_t limit, ostrel::Clock& clock = ostrel::SystemClock())
      : limit_(limit),
        clock_(clock),
        shares_("peer memory budget", "half the budget per address; not a setting",
                AddressShares::Victim::kLargest,
                std::make_shared<ShareGroup>(AddressShares::Victim::kLargest, clock)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes for what (named in the log line of a refusal) held for the peer, or takes
  // nothing and returns false when the sum would pass the limit or the peer's bytes its share.
  // A holder, when given, holds the bytes and may be asked to yield them.
  [[nodiscard]] bool TryTake(std::int64_t n, std::string_view what, const PeerAddress& peer = {},
                             ShareHolder* holder = nullptr);
  void Give(std::int64_t n, const PeerAddress& peer = {}, ShareHolder* holder = nullptr);

  std::int64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // What one address may hold: half the limit unless set, so one address never holds all of
  // it and a 16 MiB WebSocket message still fits the default.
  std::int64_t AddressShare() const;
  // Buffers refused to make room for a lighter address.
  std::uint64_t Yielded() const { return shares_.Yielded(); }
  std::int64_t HeldBy(const PeerAddress& peer) const { return shares_.Held(peer); }
  // The addresses that hold some of it now.
  std::size_t Addresses() const { return shares_.Addresses(); }
  // Takes refused since the process started, for the sum or for a share.
  std::uint64_t Refused() const { return burst_.Total() + shares_.Refused(); }
  ostrel::Clock& Clock() const { return clock_; }
  // For tests and settings; takes already held stay held.
  void SetLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // 0: half the limit.
  void SetAddressShare(std::int64_t share) { share_.store(share, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> limit_;
  std::atomic<std::int64_t> share_{0};
  std::atomic<std::int64_t> in_use_{0};
  RefusalBurst burst_;
  ostrel::Clock& clock_;
  AddressShares shares_;
};

// The process's budget, kDefaultLimit bytes.
MemoryBudget& PeerMemoryBudget();

// Bytes held from a budget for one buffer of a peer, given back when it ends. Move-only; a
// moved-from lease holds nothing and keeps its budget, peer and way to yield.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(MemoryBudget& budget, const PeerAddress& peer = {})
      : budget_(&budget), peer_(peer) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(o.budget_),
        peer_(o.peer_),
        held_(o.held_),
        yield_(o.yield_),
        activity_(o.activity_),
        holder_(std::move(o.holder_)) {
    o.held_ = 0;
  }
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = o.budget_;
      peer_ = o.peer_;
      held_ = o.held_;
      yield_ = o.yield_;
      activity_ = o.activity_;
      holder_ = std::move(o.holder_);
      o.held_ = 0;
    }
    return *this;
  }
  ~BudgetLease() { Release(); }

  // Makes the lease hold at least n bytes; false (holding what it held) past the budget.
  [[nodiscard]] bool GrowTo(std::int64_t n, std::string_view what);
  void Release();
  std::int64_t Held() const { return held_; }
  // Its place among its address's holders (ShareHolder::SetRank), once it holds bytes.
  void SetRank(int rank) {
    if (holder_) holder_->SetRank(rank);
  }
  // How the buffer is refused when another address needs the room (before it grows; any
  // thread, never waits), and when and how fast its bytes came: within its address's share
  // only a buffer whose bytes stopped coming or trickle yields, and none once they are all in
  // (Activity). A lease without it never yields.
  void OnYield(std::function<void()> yield, std::shared_ptr<const Activity> activity = nullptr) {
    yield_ = std::move(yield);
    activity_ = std::move(activity);
  }

 private:
  MemoryBudget* budget_ = nullptr;
  PeerAddress peer_;
  std::int64_t held_ = 0;
  std::function<void()> yield_;
  std::shared_ptr<const Activity> activity_;
  // Made with the first bytes held, when the lease can yield.
  std::unique_ptr<ShareHolder> holder_;
};

}  // namespace goutils::dnet
