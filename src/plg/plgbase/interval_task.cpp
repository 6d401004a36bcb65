// Interval tasks of endpoints on the time wheel.
#include "plg/plgbase/interval_task.h"

#include <chrono>

#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/format.h"
#include "ostrel/value.h"

namespace plg::plgbase {

void IntervalTask::SetTimeWheel(goutils::utils::TimeWheel* wheel) {
  ostrel::MutexLock lock(mu_);
  wheel_ = wheel;
}

std::int64_t IntervalTask::Interval() const {
  ostrel::MutexLock lock(mu_);
  return interval_;
}

void IntervalTask::Apply(std::int64_t seconds, std::uint32_t dna, IntervalHooks hooks,
                         std::function<bool()> released) {
  ostrel::MutexLock lock(mu_);
  if (seconds == interval_) return;
  const std::int64_t gen = generation_->fetch_add(1) + 1;
  if (interval_ <= 0 && hooks.start) hooks.start();
  interval_ = seconds;
  if (seconds <= 0) {
    if (hooks.stop) hooks.stop();
    return;
  }
  goutils::utils::TimeWheel& wheel = wheel_ ? *wheel_ : goutils::utils::DefaultTimeWheel();
  wheel.AddTaskFixedInterval(
      ostrel::Value(ostrel::Sprintf("obj_%d", dna)), std::chrono::seconds(seconds),
      [generation = generation_, gen, hooks = std::move(hooks), released = std::move(released)] {
        if (generation->load() != gen || (released && released())) {
          if (hooks.stop) hooks.stop();
          return false;
        }
        if (hooks.tick) hooks.tick();
        return true;
      });
}

}  // namespace plg::plgbase
