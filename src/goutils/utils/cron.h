// Cron: runs functions at the times of cron expressions. Each cron drives a time wheel of its
// own (250 ms tick); its functions run on the default group task executor, one at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/utils/cron_exp.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

class Cron;

// One scheduled function. It is the id of its runs on the cron's wheel.
class CronSchedule : public ostrel::Object, public std::enable_shared_from_this<CronSchedule> {
 public:
  CronSchedule(std::weak_ptr<Cron> cron, ostrel::Clock& clock, bool utc, TWTaskFunc fn)
      : cron_(std::move(cron)), taskfn_(std::move(fn)), utc_(utc), clock_(clock) {}

  // Ends the schedule: no run starts after it; the planned time stays readable.
  void Stop();
  // The time of the next planned run (of the last one after Stop).
  ostrel::Time GetNextTime() const;
  const std::string& GetExp() const { return exp_.text; }

 private:
  friend class Cron;
  // Plans the next run from now plus one tick plus the delay.
  void insertNext(ostrel::Duration delay);
  // Runs the function when its time has come (planning the next run first), else looks
  // again at the next tick.
  void onRun();
  ostrel::Time Now() const { return utc_ ? clock_.Now().UTC() : clock_.Now().Local(); }
  std::shared_ptr<Cron> LockCron() const;

  std::atomic<bool> terminated_{false};
  mutable ostrel::Mutex mu_;
  std::weak_ptr<Cron> cron_ PEX_GUARDED_BY(mu_);  // empty once stopped
  ostrel::Time next_t_ PEX_GUARDED_BY(mu_);
  TWTaskFunc taskfn_;
  CronExp exp_;
  const bool utc_;
  ostrel::Clock& clock_;
};

class Cron : public std::enable_shared_from_this<Cron> {
 public:
  // Made by NewCron, which starts its wheel.
  Cron(ostrel::Clock& clock, ExecTaskFunc exec);
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // A schedule on the local clock or on UTC. A bad expression gives the schedule, never run,
  // and the parse error.
  ostrel::Result<std::shared_ptr<CronSchedule>> AddSchedule(std::string_view exp, TWTaskFunc fn);
  ostrel::Result<std::shared_ptr<CronSchedule>> AddScheduleUtc(std::string_view exp, TWTaskFunc fn);
  // Stops the wheel and waits for its thread.
  void Stop();
  std::string StatusString() const { return ""; }

  TimeWheel& Wheel() { return *tw_; }
  // The group of the cron's functions on the group task executor.
  const ostrel::Value& GroupID() const { return group_id_; }

 private:
  ostrel::Result<std::shared_ptr<CronSchedule>> Add(std::string_view exp, TWTaskFunc fn, bool utc);

  ostrel::Clock& clock_;
  ostrel::Value group_id_;
  std::unique_ptr<TimeWheel> tw_;
};

// A cron on its own started wheel. Due runs go to `exec`, by default to the default group
// task executor under the cron's group id.
std::shared_ptr<Cron> NewCron(ostrel::Clock& clock = ostrel::SystemClock(),
                              ExecTaskFunc exec = nullptr);

// The process's default cron, made on first use.
bool CheckDefaultCron();
Cron& DefaultCron();

}  // namespace goutils::utils
