// The log writers' runners on the group task executors.
#include "goutils/utils/log_task_runner.h"

#include "ostrel/format.h"
#include "ostrel/gotask/grouptask/group_task.h"

namespace goutils::utils {
namespace {

using ostrel::gotask::grouptask::GroupTask;

class GroupLogTaskRunner final : public LogTaskRunner {
 public:
  GroupLogTaskRunner(GroupTask& tasks, std::unique_ptr<GroupTask> owned)
      : tasks_(tasks), owned_(std::move(owned)) {}
  ostrel::Error Post(const ostrel::Value& key, std::function<void()> fn) override {
    return tasks_.PostTaskFunc(key, std::move(fn));
  }
  void Stop() override {
    if (owned_) owned_->Stop();
  }
  std::string StatusSimpleString() const override {
    return ostrel::Sprintf("groups:%d, tasks:%d, push fail:%d", tasks_.ChannelSize(),
                           tasks_.TaskCnt(), tasks_.PushFailCnt());
  }

 private:
  GroupTask& tasks_;
  std::unique_ptr<GroupTask> owned_;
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
  static auto* runner =
      new GroupLogTaskRunner(ostrel::gotask::grouptask::DefaultGroupTask(), nullptr);
  return *runner;
}

std::unique_ptr<LogTaskRunner> NewFileLogTaskRunner() {
  auto tasks = ostrel::gotask::grouptask::NewGroupTask();
  tasks->ConfigMinWork(1);
  tasks->ConfigMaxWork(8);
  tasks->Start();
  GroupTask& ref = *tasks;
  return std::make_unique<GroupLogTaskRunner>(ref, std::move(tasks));
}

}  // namespace goutils::utils
