// The process-wide budget for peer-filled buffers: a lock-free counter against a limit and a
// share per address, with one log line when a burst of refusals starts and one when it ends.
#include "goutils/dnet/memory_budget.h"

#include <string>

#include "goutils/utils/logger.h"

namespace goutils::dnet {

std::int64_t MemoryBudget::AddressShare() const {
  const std::int64_t share = share_.load(std::memory_order_relaxed);
  return share > 0 ? share : Limit() / 2;
}

bool MemoryBudget::TryTake(std::int64_t n, std::string_view what, const PeerAddress& peer) {
  if (n <= 0) return true;
  if (!shares_.TryTake(peer, n, AddressShare(), what)) return false;
  std::int64_t cur = in_use_.load(std::memory_order_relaxed);
  const std::int64_t limit = Limit();
  do {
    if (cur + n > limit) {
      shares_.Give(peer, n);
      if (burst_.Refused()) {
        utils::GlobalLogger().Warnf("peer memory budget reached: %s refused (%d of %d bytes held)",
                                    std::string(what), cur, limit);
      }
      return false;
    }
  } while (!in_use_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Give(std::int64_t n, const PeerAddress& peer) {
  if (n <= 0) return;
  shares_.Give(peer, n);
  const std::int64_t now = in_use_.fetch_sub(n, std::memory_order_relaxed) - n;
  if (now < Limit() / 2) {
    if (const std::uint64_t burst = burst_.End(); burst > 1)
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
  if (!budget_->TryTake(n - held_, what, peer_)) return false;
  held_ = n;
  return true;
}

void BudgetLease::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->Give(held_, peer_);
  held_ = 0;
}

}  // namespace goutils::dnet
