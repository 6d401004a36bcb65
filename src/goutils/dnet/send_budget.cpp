// The process-wide send budget: one sum of what peers' send queues hold, the choice of the
// non-reader let go past its limit, and the let-gos and refusals logged per burst.
#include "goutils/dnet/send_budget.h"

#include <vector>

#include "goutils/utils/logger.h"

namespace goutils::dnet {

namespace {

std::int64_t Millis(ostrel::MonoTime::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::int64_t SendBudget::InUse() const {
  ostrel::MutexLock lock(mu_);
  return in_use_;
}

std::int64_t SendBudget::Limit() const {
  ostrel::MutexLock lock(mu_);
  return limit_;
}

void SendBudget::SetLimit(std::int64_t limit) {
  ostrel::MutexLock lock(mu_);
  limit_ = limit;
}

SendHold* SendBudget::Victim(ostrel::MonoTime now, std::int64_t taker) const {
  auto before = [](const SendHold* h, const SendHold* best) {
    return best == nullptr || h->held_ > best->held_ ||
           (h->held_ == best->held_ && h->since_ < best->since_);
  };
  SendHold* quiet = nullptr;
  SendHold* reading = nullptr;
  for (SendHold* h : holding_) {
    if (h->gone_) continue;
    if (now - h->since_ >= kStalledAfter) {
      if (before(h, quiet)) quiet = h;
    } else if (h->held_ > taker && before(h, reading)) {
      reading = h;
    }
  }
  return quiet != nullptr ? quiet : reading;
}

bool SendBudget::Take(SendHold& h, std::int64_t n) {
  if (n <= 0) return true;
  struct Gone {
    std::function<void()> let_go;
    std::string who;
    std::int64_t held;
    std::int64_t quiet_ms;
  };
  std::vector<Gone> gone;
  bool taken = false;
  std::int64_t use = 0, limit = 0;
  {
    ostrel::MutexLock lock(mu_);
    const ostrel::MonoTime now = clock_.Mono();
    // A peer that begins to hold bytes has not stopped taking them.
    if (h.held_ == 0) h.since_ = now;
    while (!h.gone_ && in_use_ - leaving_ + n > limit_) {
      SendHold* v = Victim(now, h.held_ + n);
      if (v == nullptr) break;
      v->gone_ = true;
      leaving_ += v->held_;
      gone.push_back(Gone{v->let_go_, v->who_, v->held_, Millis(now - v->since_)});
    }
    taken = !h.gone_ && in_use_ - leaving_ + n <= limit_;
    if (taken) {
      if (h.held_ == 0) holding_.insert(&h);
      h.held_ += n;
      in_use_ += n;
    }
    use = in_use_;
    limit = limit_;
  }
  for (const Gone& g : gone) {
    if (let_go_.Refused()) {
      utils::GlobalLogger().Warnf(
          "peer send budget reached (%d of %d bytes held): %s let go, which held %d bytes and "
          "took none for %d ms",
          use, limit, g.who, g.held, g.quiet_ms);
    }
    g.let_go();
  }
  if (!taken && !h.LetGo() && refused_.Refused()) {
    utils::GlobalLogger().Warnf(
        "peer send budget reached (%d of %d bytes held): %d bytes refused to %s, and no peer holds "
        "more that may go",
        use, limit, n, h.who_);
  }
  return taken;
}

void SendBudget::Give(SendHold& h, std::int64_t n, bool taken) {
  std::uint64_t let_go = 0, refused = 0;
  {
    ostrel::MutexLock lock(mu_);
    if (n < 0 || n > h.held_) n = h.held_;
    if (taken) h.since_ = clock_.Mono();
    if (n == 0) return;
    h.held_ -= n;
    in_use_ -= n;
    if (h.gone_) leaving_ -= n;
    if (h.held_ == 0) holding_.erase(&h);
    if (in_use_ < limit_ / 2) {
      let_go = let_go_.End();
      refused = refused_.End();
    }
  }
  if (let_go > 1)
    utils::GlobalLogger().Warnf("peer send budget: %d peers let go in the burst", let_go);
  if (refused > 1)
    utils::GlobalLogger().Warnf("peer send budget: %d takes refused in the burst", refused);
}

std::int64_t SendHold::Held() const {
  ostrel::MutexLock lock(budget_.mu_);
  return held_;
}

bool SendHold::LetGo() const {
  ostrel::MutexLock lock(budget_.mu_);
  return gone_;
}

SendBudget& PeerSendBudget() {
  static auto* budget = new SendBudget(SendBudget::kDefaultLimit);
  return *budget;
}

}  // namespace goutils::dnet
