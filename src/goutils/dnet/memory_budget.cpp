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

bool MemoryBudget::TryTake(std::int64_t n, std::string_view what, const PeerAddress& peer,
                           ShareHolder* holder) {
  if (n <= 0) return true;
  const std::int64_t limit = Limit();
  // What buffers told to yield still hold is on its way back: a take that comes before they
  // are freed counts it as free, else the next light take made another buffer yield and was
  // refused all the same.
  const std::int64_t staying = in_use_.load(std::memory_order_acquire) - shares_.Yielding() + n;
  const Room room = staying <= limit - limit / 4 ? Room::kPlenty
                    : staying <= limit           ? Room::kShort
                                                 : Room::kNone;
  if (!shares_.TryTake(peer, n, Share{AddressShare(), AddressShare()}, room, what, holder)) {
    return false;
  }
  // Read again: a victim of this take may be freed already (its strand runs on another
  // thread), and the sum read before still held it while it no longer shows as yielding. The
  // sum is read before what yields, which Give lowers first: a buffer freed in between counts
  // as held, never as free twice; the sum read again tells a refusal that came of it.
  for (;;) {
    const std::int64_t sum = in_use_.load(std::memory_order_acquire);
    const std::int64_t yielding = shares_.Yielding();
    // Past the limit only by what yields, the take's own victims included.
    if (sum + n > limit + yielding) {
      if (in_use_.load(std::memory_order_acquire) != sum) continue;
      // The address's take is given back with the refusal: else its share would stay taken.
      shares_.Give(peer, n, holder);
      if (burst_.Refused()) {
        utils::GlobalLogger().Warnf("peer memory budget reached: %s refused (%d of %d bytes held)",
                                    std::string(what), sum, limit);
      }
      return false;
    }
    std::int64_t expected = sum;
    if (in_use_.compare_exchange_weak(expected, sum + n, std::memory_order_relaxed)) break;
  }
  return true;
}

void MemoryBudget::Give(std::int64_t n, const PeerAddress& peer, ShareHolder* holder) {
  if (n <= 0) return;
  // What yields first, then the sum: a take in between counts the buffer as freed once at most.
  shares_.Give(peer, n, holder);
  const std::int64_t now = in_use_.fetch_sub(n, std::memory_order_acq_rel) - n;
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
  if (yield_ && !holder_) holder_ = std::make_unique<ShareHolder>(yield_, activity_, true);
  if (!budget_->TryTake(n - held_, what, peer_, holder_.get())) return false;
  held_ = n;
  return true;
}

void BudgetLease::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->Give(held_, peer_, holder_.get());
  held_ = 0;
}

}  // namespace goutils::dnet
