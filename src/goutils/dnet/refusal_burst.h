// RefusalBurst: the logging of a bound that refuses peers: the first refusal of a burst is
// logged at once, again at an interval while the burst lasts, and the count when its owner
// sees the pressure gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace goutils::dnet {

// Lock-free; its owner logs and decides when a burst is over (the budget: once use falls below
// half its limit).
class RefusalBurst {
 public:
  // A burst that goes on is logged again after this long.
  static constexpr std::chrono::seconds kInterval{10};

  // Counts n refusals; true for the first of a burst and for the first after each kInterval
  // of it, which the caller logs at once.
  [[nodiscard]] bool Refused(std::uint64_t n = 1) {
    total_.fetch_add(n, std::memory_order_relaxed);
    const std::int64_t now = Now();
    if (burst_.fetch_add(n, std::memory_order_relaxed) == 0) {
      logged_.store(now, std::memory_order_relaxed);
      return true;
    }
    std::int64_t last = logged_.load(std::memory_order_relaxed);
    return now - last >= std::chrono::nanoseconds(kInterval).count() &&
           logged_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }
  // Ends the burst under way: the number refused in it, 0 when none was.
  std::uint64_t End() {
    if (burst_.load(std::memory_order_relaxed) == 0) return 0;
    return burst_.exchange(0, std::memory_order_relaxed);
  }
  // Refused in the burst under way.
  std::uint64_t InBurst() const { return burst_.load(std::memory_order_relaxed); }
  // Refusals since the owner was made.
  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> burst_{0};
  std::atomic<std::int64_t> logged_{0};
};

}  // namespace goutils::dnet
