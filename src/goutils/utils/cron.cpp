// Cron schedules plan each run on the cron's wheel and check the time when called, so a run
// never starts before its planned second and never twice in the same second.
#include "goutils/utils/cron.h"

#include "ostrel/gotask/grouptask/group_task.h"

namespace goutils::utils {
namespace {

// Hands each due run to the default group task executor under the cron's group.
ExecTaskFunc CronGroupExec(ostrel::Value group_id) {
  return [group_id](const TWTaskRecRef& rec) {
    // Refused only while the executor stops, and then the run is not due any more.
    (void)ostrel::gotask::grouptask::DefaultGroupTask().PostTaskFunc(group_id,
                                                                     [rec] { rec->DoTask(); });
  };
}

}  // namespace

std::shared_ptr<Cron> CronSchedule::LockCron() const {
  ostrel::MutexLock lock(mu_);
  return cron_.lock();
}

ostrel::Time CronSchedule::GetNextTime() const {
  ostrel::MutexLock lock(mu_);
  return next_t_;
}

void CronSchedule::Stop() {
  terminated_.store(true);
  std::shared_ptr<Cron> cron;
  {
    ostrel::MutexLock lock(mu_);
    cron = cron_.lock();
    cron_.reset();
  }
  if (cron != nullptr) cron->Wheel().RemoveByID(ostrel::Value(shared_from_this()));
}

void CronSchedule::insertNext(ostrel::Duration delay) {
  std::shared_ptr<Cron> cron = LockCron();
  if (cron == nullptr) return;
  TimeWheel& tw = cron->Wheel();
  ostrel::Time t = Now().Add(tw.RollTime());
  if (delay > ostrel::Duration::zero()) t = t.Add(delay);
  ostrel::Time next = exp_.GetNextTime(t, clock_).Truncate(tw.RollTime());
  {
    ostrel::MutexLock lock(mu_);
    next_t_ = next;
  }
  auto self = shared_from_this();
  tw.AddTaskNextTime(
      ostrel::Value(self), [self] { self->onRun(); }, next);
  ostrel::MutexLock lock(mu_);
  next_t_ = next.Truncate(ostrel::kSecond);
}

void CronSchedule::onRun() {
  if (terminated_.load()) return;
  std::shared_ptr<Cron> cron = LockCron();
  if (cron == nullptr) return;
  if (!Now().Before(GetNextTime())) {
    insertNext(ostrel::kSecond);
    taskfn_();
    return;
  }
  auto self = shared_from_this();
  cron->Wheel().AddTaskNextSlot(ostrel::Value(self), [self] { self->onRun(); });
}

Cron::Cron(ostrel::Clock& clock, ExecTaskFunc exec)
    : clock_(clock),
      group_id_(ostrel::Value(std::make_shared<ostrel::Object>())),
      tw_(NewTWEx(250 * ostrel::kMillisecond, 1024, clock)) {
  tw_->ConfigExecTaskFunc(exec ? std::move(exec) : CronGroupExec(group_id_));
}

std::shared_ptr<Cron> NewCron(ostrel::Clock& clock, ExecTaskFunc exec) {
  auto cron = std::make_shared<Cron>(clock, std::move(exec));
  cron->Wheel().Start();
  return cron;
}

ostrel::Result<std::shared_ptr<CronSchedule>> Cron::Add(std::string_view exp, TWTaskFunc fn,
                                                        bool utc) {
  auto schedule = std::make_shared<CronSchedule>(weak_from_this(), clock_, utc, std::move(fn));
  if (ostrel::Error err = schedule->exp_.ParseText(exp, clock_)) return {schedule, err};
  schedule->insertNext(ostrel::kSecond);
  return {schedule, nullptr};
}

ostrel::Result<std::shared_ptr<CronSchedule>> Cron::AddSchedule(std::string_view exp,
                                                                TWTaskFunc fn) {
  return Add(exp, std::move(fn), false);
}

ostrel::Result<std::shared_ptr<CronSchedule>> Cron::AddScheduleUtc(std::string_view exp,
                                                                   TWTaskFunc fn) {
  return Add(exp, std::move(fn), true);
}

void Cron::Stop() {
  tw_->Stop();
  tw_->WaitFor();
}

namespace {

std::shared_ptr<Cron>& DefaultCronHolder() {
  static auto* holder = new std::shared_ptr<Cron>(NewCron());
  return *holder;
}

}  // namespace

bool CheckDefaultCron() {
  return DefaultCronHolder() != nullptr;
}

Cron& DefaultCron() {
  return *DefaultCronHolder();
}

}  // namespace goutils::utils
