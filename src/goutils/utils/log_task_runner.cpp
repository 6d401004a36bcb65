// The log writers' runners on the worker groups.
#include "goutils/utils/log_task_runner.h"

#include "goutils/utils/multi_group_task.h"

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

void LogPendingTasks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_.load(std::memory_order_acquire) == 0; });
}

void LogPendingTasks::Done() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Under the lock, so a waiter between its test and its wait cannot miss this.
  std::lock_guard lock(mu_);
  cv_.notify_all();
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
