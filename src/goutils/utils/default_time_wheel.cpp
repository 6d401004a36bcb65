// The default time wheel: made once, started at once and never destroyed.
#include "goutils/utils/default_time_wheel.h"

#include "ostrel/format.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/print_stderr.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {

TimeWheel& DefaultTimeWheel() {
  static TimeWheel* wheel = [] {
    auto* tw = new TimeWheel(100 * ostrel::kMillisecond, 1024);
    tw->ConfigExecTaskFunc(&Func_ExecTask_GroupSync);
    tw->Start();
    return tw;
  }();
  return *wheel;
}

void Func_ExecTask_GroupSync(const TWTaskRecRef& rec) {
  ostrel::Error err = ostrel::gotask::grouptask::DefaultGroupTask().PostTaskFunc(
      rec->Id(), [rec] { rec->DoTask(); });
  if (err == nullptr) return;
  std::string text = ostrel::Sprintf("[%s]投递异步任务到组[%v]出现异常:%s, 任务未被执行!\n",
                                     ostrel::NowString(), rec->Id(), err->Error());
  ostrel::PrintStderr(text);
}

bool AddTaskInterval(ostrel::Value id, TWRepeatFunc cb, ostrel::Duration interval,
                     ostrel::Time start) {
  DefaultTimeWheel().AddTaskInterval(std::move(id), std::move(cb), interval, start);
  return true;
}

bool AddTaskAfterInterval(ostrel::Value id, ostrel::Duration delay, ostrel::Duration interval,
                          TWRepeatFunc cb) {
  DefaultTimeWheel().AddTaskAfterInterval(std::move(id), delay, interval, std::move(cb));
  return true;
}

bool AddTaskFxiedInterval(ostrel::Value id, ostrel::Duration interval, TWRepeatFunc cb) {
  DefaultTimeWheel().AddTaskFixedInterval(std::move(id), interval, std::move(cb));
  return true;
}

void AfterExecute(ostrel::Value id, ostrel::Duration delay, TWTaskFunc fn) {
  TimeWheel& tw = DefaultTimeWheel();
  tw.AddTaskNextTime(std::move(id), std::move(fn), tw.GetClock().Now().Add(delay));
}

}  // namespace goutils::utils
