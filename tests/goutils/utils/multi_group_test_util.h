// Helpers of the worker group tests: the shared waiting helpers and a started executor.
#pragma once

#include "goutils/utils/multi_group_task.h"
#include "testutil/threads.h"

namespace goutils::utils::mgt_test {

using ::testutil::Eventually;
using ::testutil::Gate;

// An executor of the work type with 2 to 8 workers, started.
inline MultiGroupTaskRef StartedMultiGroupTask(std::uint8_t work_type,
                                               ostrel::Clock& clock = ostrel::SystemClock(),
                                               std::int32_t queue = 4096) {
  MultiGroupTaskRef task = NewMultiGroupTask(clock);
  task->ConfigWorkType(work_type);
  task->ConfigMinWork(2).ConfigMaxWork(8).ConfigChannelMaxQueueSize(queue);
  task->Start();
  return task;
}

}  // namespace goutils::utils::mgt_test
