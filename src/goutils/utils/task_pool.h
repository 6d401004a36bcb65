// The elastic worker pool of this package: the base library's pool whose posts wait as long
// as it takes for room and whose worker threads end by PanicHandler when a panic escapes.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/clock.h"
#include "ostrel/gotask/task_pool.h"

namespace goutils::utils {

using ostrel::gotask::RunableProc;
using ostrel::gotask::TaskPool;
using ostrel::gotask::TaskWorker;

// A pool with a cache of n (1024 when n ≤ 0): a queue of 4 × n items, WorkMin 8, WorkMax
// 1024, no worker yet. PostTask is false only once the pool is closed.
std::unique_ptr<TaskPool> NewTaskPool(std::int64_t n, ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace goutils::utils
