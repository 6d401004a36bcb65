// The process-wide budget for bytes queued for peers that their kernels have not taken yet
// (raw TCP clients, WebSocket sessions): past it, peers that stopped taking bytes are let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "goutils/dnet/refusal_burst.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace goutils::dnet {

class SendHold;

// What every peer's send queue holds together, against one limit. A queue takes its bytes here
// as they are queued and gives them back as its kernel takes them. A take past the limit is
// served once peers that took nothing for kStalledAfter were let go (their links cut, what their
// queues held counted as dropped by their owners): the one that holds the most first, of two
// that hold as much the one that took nothing the longer. Their addresses do not count: a crowd
// of non-readers spread over many light addresses lets go of its own before a NAT's readers or
// the admin's. Peers that take bytes go only once no non-reader holds any: the one that holds
// the most, while it holds more than the taker would (readers slower than the stream fill the
// budget as surely as non-readers). A take that finds no one to let go is refused, and its
// owner cuts its peer as a full queue would. What was let go counts
// as free, being on its way back: the sum passes the limit by that at most until those links
// end. The first let-go or refusal of a burst is logged at once, the count once use falls below
// half the limit. One lock for the budget: a take or give is a few additions, a take past the
// limit a pass over the peers that hold bytes.
class SendBudget {
 public:
  static constexpr std::int64_t kDefaultLimit = 32 << 20;
  // How long a peer holding bytes takes none before it counts as not reading.
  static constexpr std::chrono::seconds kStalledAfter{2};

  // The clock judges how long a peer took nothing (tests use a manual one).
  explicit SendBudget(std::int64_t limit, ostrel::Clock& clock = ostrel::SystemClock())
      : limit_(limit), clock_(clock) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  std::int64_t InUse() const;
  std::int64_t Limit() const;
  // For tests; what is held stays held.
  void SetLimit(std::int64_t limit);
  // Peers let go, and takes refused, since the budget was made.
  std::uint64_t LetGo() const { return let_go_.Total(); }
  std::uint64_t Refused() const { return refused_.Total(); }

 private:
  friend class SendHold;
  bool Take(SendHold& h, std::int64_t n);
  void Give(SendHold& h, std::int64_t n, bool taken);
  // The peer let go first for a take of a peer that would hold `taker` with it, not let go yet:
  // of those that take nothing, then of those holding more than `taker`, the one holding the
  // most, the longest without taking; null when none.
  SendHold* Victim(ostrel::MonoTime now, std::int64_t taker) const PEX_REQUIRES(mu_);

  mutable ostrel::Mutex mu_;
  std::int64_t limit_ PEX_GUARDED_BY(mu_);
  std::int64_t in_use_ PEX_GUARDED_BY(mu_) = 0;
  std::int64_t leaving_ PEX_GUARDED_BY(mu_) = 0;  // held by peers let go
  std::unordered_set<SendHold*> holding_ PEX_GUARDED_BY(mu_);
  ostrel::Clock& clock_;
  RefusalBurst let_go_;
  RefusalBurst refused_;
};

// The process's budget, kDefaultLimit bytes.
SendBudget& PeerSendBudget();

// The bytes of one peer's send queue held from a budget; any thread. Release (or its end) gives
// back what it holds, once its link ended.
class SendHold {
 public:
  // `let_go` cuts the peer's link when the budget lets it go: any thread, never waits, at most
  // once. `who` names the peer in the budget's log lines.
  SendHold(SendBudget& budget, std::string who, std::function<void()> let_go)
      : budget_(budget), who_(std::move(who)), let_go_(std::move(let_go)) {}
  SendHold(const SendHold&) = delete;
  SendHold& operator=(const SendHold&) = delete;
  ~SendHold() { Release(); }

  // n more bytes queued; false, taking nothing, when the budget refuses them or let the peer go.
  [[nodiscard]] bool Queued(std::int64_t n) { return budget_.Take(*this, n); }
  // n of them taken by the kernel (or given up before they were queued).
  void Taken(std::int64_t n) { budget_.Give(*this, n, true); }
  // Gives back all it holds.
  void Release() { budget_.Give(*this, -1, false); }
  std::int64_t Held() const;
  // Whether the budget let the peer go.
  bool LetGo() const;

 private:
  friend class SendBudget;
  SendBudget& budget_;
  const std::string who_;
  const std::function<void()> let_go_;
  // Guarded by the budget's mu_.
  std::int64_t held_ = 0;
  ostrel::MonoTime since_{};  // when it last took bytes, or began to hold some
  bool gone_ = false;
};

}  // namespace goutils::dnet
