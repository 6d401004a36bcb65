// The log writers' runners on the worker groups, and the panic guard of their drains.
#include "goutils/utils/log_task_runner.h"

#include <utility>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"

namespace goutils::utils {
namespace {

class GroupLogTaskRunner final : public LogTaskRunner {
 public:
  // owned: the runner's own executor, stopped by Stop; none for the shared default.
  GroupLogTaskRunner(MultiGroupTask& tasks, MultiGroupTaskRef owned)
      : tasks_(tasks), owned_(std::move(owned)) {}
  ostrel::Error Post(const ostrel::Value& key, std::function<void()> fn) override {
    return tasks_.PostTaskFunc(key, std::move(fn));
  }
  void Stop() override {
    if (owned_) owned_->Stop();
  }
  std::string StatusSimpleString() const override { return tasks_.StatusSimpleString(); }

 private:
  MultiGroupTask& tasks_;
  MultiGroupTaskRef owned_;
};

}  // namespace

void RunLogDrain(const std::function<void()>& fn) {
  PanicHandler(fn);
}

LogTaskRunner& ConsoleLogTaskRunner() {
  static auto* runner = new GroupLogTaskRunner(DefaultWorkers(), nullptr);
  return *runner;
}

std::unique_ptr<LogTaskRunner> NewFileLogTaskRunner() {
  MultiGroupTaskRef tasks = NewMultiGroupTask();
  tasks->ConfigWorkType(2);
  tasks->ConfigMinWork(1).ConfigMaxWork(8);
  tasks->Start();
  MultiGroupTask& ref = *tasks;
  return std::make_unique<GroupLogTaskRunner>(ref, std::move(tasks));
}

}  // namespace goutils::utils
