// The options that make the base library's pool this package's: no post time-out and the
// panic catching of this package around each worker thread.
#include "goutils/utils/task_pool.h"

#include "goutils/utils/panic_handler.h"

namespace goutils::utils {

std::unique_ptr<TaskPool> NewTaskPool(std::int64_t n, ostrel::Clock& clock) {
  ostrel::gotask::TaskPoolOptions options;
  options.post_timeout = std::nullopt;
  options.guard = &PanicRecoverGuard;
  options.clock = &clock;
  return ostrel::gotask::NewTaskPool(n, options);
}

}  // namespace goutils::utils
