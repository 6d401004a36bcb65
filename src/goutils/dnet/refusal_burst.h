// RefusalBurst: the once-per-burst logging of a bound that refuses peers: the first refusal
// of a burst is logged at once and the count when its owner sees the pressure gone.
#pragma once

#include <atomic>
#include <cstdint>

namespace goutils::dnet {

// Lock-free; its owner logs and decides when a burst is over (the budget: once use falls below
// half its limit).
class RefusalBurst {
 public:
  // Counts a refusal; true for the first of a burst, which the caller logs at once.
  [[nodiscard]] bool Refused() {
    total_.fetch_add(1, std::memory_order_relaxed);
    return burst_.fetch_add(1, std::memory_order_relaxed) == 0;
  }
  // Ends the burst under way: the number refused in it, 0 when none was.
  std::uint64_t End() {
    if (burst_.load(std::memory_order_relaxed) == 0) return 0;
    return burst_.exchange(0, std::memory_order_relaxed);
  }
  // Refusals since the owner was made.
  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> burst_{0};
};

}  // namespace goutils::dnet
