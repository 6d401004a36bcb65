// Posting to the process's default executors from files that should not parse their headers:
// DefaultWorkers and DefaultGroupTask as keyed executors, and the executor for blocking work.
#pragma once

#include "ostrel/executor.h"

namespace goutils::utils {

// DefaultWorkers (multi_group_task.h): Post(key, fn) is its PostTaskFunc. Made on first use.
ostrel::KeyedExecutor& DefaultWorkersExecutor();
// DefaultGroupTask (ostrel/gotask/grouptask/group_task.h): Post(key, fn) is its PostTaskFunc.
ostrel::KeyedExecutor& DefaultGroupTaskExecutor();

using ostrel::BlockingExecutor;

}  // namespace goutils::utils
