// The process-wide budget for peer-filled buffers: a lock-free counter against a limit, with
// one log line when a burst of refusals starts and one when it ends.
#include "goutils/dnet/memory_budget.h"

#include <string>

#include "goutils/utils/logger.h"

namespace goutils::dnet {

bool MemoryBudget::TryTake(std::int64_t n, std::string_view what) {
  if (n <= 0) return true;
  std::int64_t cur = in_use_.load(std::memory_order_relaxed);
  const std::int64_t limit = Limit();
  do {
    if (cur + n > limit) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      if (burst_refused_.fetch_add(1, std::memory_order_relaxed) == 0) {
        utils::GlobalLogger().Warnf("peer memory budget reached: %s refused (%d of %d bytes held)",
                                    std::string(what), cur, limit);
      }
      return false;
    }
  } while (!in_use_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Give(std::int64_t n) {
  if (n <= 0) return;
  const std::int64_t now = in_use_.fetch_sub(n, std::memory_order_relaxed) - n;
  if (now < Limit() / 2 && burst_refused_.load(std::memory_order_relaxed) != 0) {
    const std::uint64_t burst = burst_refused_.exchange(0, std::memory_order_relaxed);
    if (burst > 1)
      utils::GlobalLogger().Warnf("peer memory budget: %d refused in the burst", burst);
  }
}

MemoryBudget& PeerMemoryBudget() {
  static auto* budget = new MemoryBudget(MemoryBudget::kDefaultLimit);
  return *budget;
}

bool BudgetLease::GrowTo(std::int64_t n, std::string_view what) {
  if (n <= held_) return true;
  if (budget_ == nullptr) budget_ = &PeerMemoryBudget();
  if (!budget_->TryTake(n - held_, what)) return false;
  held_ = n;
  return true;
}

void BudgetLease::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->Give(held_);
  held_ = 0;
}

}  // namespace goutils::dnet
