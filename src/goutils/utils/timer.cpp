// Timers run a closure that carries the configuration generation it was made for; a run of
// an older generation answers false, which ends its task on the wheel.
#include "goutils/utils/timer.h"

#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/object_dna.h"
#include "ostrel/format.h"

namespace goutils::utils {

Timer::Timer(TimeWheel* wheel) : wheel_(wheel), object_dna_(NewObjectDNA()) {}

std::shared_ptr<Timer> NewTimer(TimeWheel* wheel) {
  return std::make_shared<Timer>(wheel);
}

TimeWheel& Timer::Wheel() const {
  return wheel_ != nullptr ? *wheel_ : DefaultTimeWheel();
}

ostrel::Time Timer::LastExecT() const {
  ostrel::MutexLock lock(last_mu_);
  return last_exec_t_;
}

bool Timer::ConfigInterval(ostrel::Duration interval, int intervaltype) {
  if (interval <= ostrel::Duration::zero()) {
    Close();
    return true;
  }
  if (interval == interval_ && intervaltype == intervaltype_) return false;
  interval_ = interval;
  intervaltype_ = intervaltype;
  interval_dna_.fetch_add(1);
  RestartInterval();
  return true;
}

void Timer::Close() {
  interval_dna_.fetch_add(1);
  // Forget the interval so that configuring the same one again starts the timer again.
  interval_ = ostrel::Duration::zero();
}

void Timer::RestartInterval() {
  const std::int32_t dna = interval_dna_.load();
  if (TrigID.IsNull()) TrigID = ostrel::Value(ostrel::Sprintf("timer_%d", object_dna_));
  std::weak_ptr<Timer> weak = weak_from_this();
  TimeWheel& wheel = Wheel();
  auto run = [weak, dna, &wheel]() -> bool {
    std::shared_ptr<Timer> timer = weak.lock();
    if (timer == nullptr || timer->interval_dna_.load() != dna) return false;
    if (timer->OnTimer) {
      timer->OnTimer(timer->Tag);
      ostrel::MutexLock lock(timer->last_mu_);
      timer->last_exec_t_ = wheel.GetClock().Now();
    }
    return true;
  };
  if (intervaltype_ == 1) {
    wheel.AddTaskFixedInterval(TrigID, interval_, run);
    return;
  }
  ostrel::Time now = wheel.GetClock().Now();
  ostrel::Time first = now.Add(SkipFirstTime == 1 ? interval_ : ostrel::kSecond);
  wheel.AddTaskInterval(TrigID, run, interval_, first);
}

bool WaitWithTimeout::WaitFor(ostrel::Duration timeout) {
  const ostrel::MonoTime begin = clock_.Mono();
  for (;;) {
    clock_.Sleep(100 * ostrel::kMillisecond);
    if (cnt_.load() <= 0) return true;
    if (clock_.Mono() - begin > timeout) return false;
  }
}

}  // namespace goutils::utils
