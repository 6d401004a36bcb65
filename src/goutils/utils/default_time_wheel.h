// The process's default time wheel (100 ms tick, 1024 slots, made on first use) and the
// package functions that schedule on it; due tasks run on the default group task executor.
#pragma once

#include "goutils/utils/time_wheel.h"

namespace goutils::utils {

// Makes and starts the default wheel on first use.
TimeWheel& DefaultTimeWheel();

// Posts the task to the default group task executor under its id, so that runs of one id
// never overlap; a refused post is reported on standard error and that run is lost.
void Func_ExecTask_GroupSync(const TWTaskRecRef& rec);

// The wheel's methods on the default wheel; true whether or not the interval was accepted.
bool AddTaskInterval(ostrel::Value id, TWRepeatFunc cb, ostrel::Duration interval,
                     ostrel::Time start);
bool AddTaskAfterInterval(ostrel::Value id, ostrel::Duration delay, ostrel::Duration interval,
                          TWRepeatFunc cb);
bool AddTaskFxiedInterval(ostrel::Value id, ostrel::Duration interval, TWRepeatFunc cb);
// Runs fn once, `delay` from now.
void AfterExecute(ostrel::Value id, ostrel::Duration delay, TWTaskFunc fn);

}  // namespace goutils::utils
