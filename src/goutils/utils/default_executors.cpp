// The default executors behind the posting facade.
#include "goutils/utils/default_executors.h"

#include "goutils/utils/multi_group_task.h"
#include "ostrel/gotask/grouptask/group_task.h"

namespace goutils::utils {

ostrel::KeyedExecutor& DefaultWorkersExecutor() {
  return DefaultWorkers();
}

ostrel::KeyedExecutor& DefaultGroupTaskExecutor() {
  return ostrel::gotask::grouptask::DefaultGroupTask();
}

}  // namespace goutils::utils
