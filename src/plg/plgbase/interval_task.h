// The periodic task of an endpoint: an interval in whole seconds that runs the owner's tick
// on the time wheel, with start and stop calls when it is turned on, changed or off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ostrel/mutex.h"

namespace goutils::utils {
class TimeWheel;
}  // namespace goutils::utils

namespace plg::plgbase {

// Functions of the owner; each may be empty.
struct IntervalHooks {
  std::function<void()> tick;
  std::function<void()> start;
  std::function<void()> stop;
};

class IntervalTask {
 public:
  // Tasks go to this wheel instead of the default one (tests drive a wheel on a manual
  // clock); set before the first interval.
  void SetTimeWheel(goutils::utils::TimeWheel* wheel);

  // An unchanged interval does nothing. Otherwise a new generation begins, `start` runs when
  // the old interval was 0 or less, and either a task "obj_<dna>" is added that ticks on
  // the multiples of the interval since the epoch, or (0 or less) `stop` runs at once. A
  // task whose generation is past, or whose owner answers `released`, runs `stop` at its
  // next due time and ends.
  void Apply(std::int64_t seconds, std::uint32_t dna, IntervalHooks hooks,
             std::function<bool()> released);
  std::int64_t Interval() const;

 private:
  mutable ostrel::Mutex mu_;
  std::int64_t interval_ PEX_GUARDED_BY(mu_) = 0;
  goutils::utils::TimeWheel* wheel_ PEX_GUARDED_BY(mu_) = nullptr;
  const std::shared_ptr<std::atomic<std::int64_t>> generation_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace plg::plgbase
