// The one process-wide budget for bytes that peers make the host hold before they have shown
// who they are: request bodies, half-received WebSocket messages, upload parts in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace goutils::dnet {

// Every such buffer takes its bytes here before it grows and gives them back when it is freed;
// past the limit a take is refused and the caller refuses the peer (503, WebSocket close 1009).
// The first refusal of a burst is logged at once, the count once use falls below half the
// limit. Lock-free: I/O threads take and give.
class MemoryBudget {
 public:
  static constexpr std::int64_t kDefaultLimit = 32 << 20;

  explicit MemoryBudget(std::int64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes for what (named in the log line of a refusal), or takes nothing and returns
  // false when the sum would pass the limit.
  [[nodiscard]] bool TryTake(std::int64_t n, std::string_view what);
  void Give(std::int64_t n);

  std::int64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // Takes refused since the process started.
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // For tests and settings; takes already held stay held.
  void SetLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> limit_;
  std::atomic<std::int64_t> in_use_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> burst_refused_{0};
};

// The process's budget, kDefaultLimit bytes.
MemoryBudget& PeerMemoryBudget();

// Bytes held from a budget for one buffer, given back when it ends. Move-only.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(MemoryBudget& budget) : budget_(&budget) {}
  BudgetLease(BudgetLease&& o) noexcept : budget_(o.budget_), held_(o.held_) { o.held_ = 0; }
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = o.budget_;
      held_ = o.held_;
      o.held_ = 0;
    }
    return *this;
  }
  ~BudgetLease() { Release(); }

  // Makes the lease hold at least n bytes; false (holding what it held) past the budget.
  [[nodiscard]] bool GrowTo(std::int64_t n, std::string_view what);
  void Release();
  std::int64_t Held() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::int64_t held_ = 0;
};

}  // namespace goutils::dnet
