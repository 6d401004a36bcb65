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

ostrel::Error PostCounted(LogTaskRunner& runner, const ostrel::Value& key,
                          ostrel::WaitGroup& pending, std::function<void()> fn) {
  pending.Add(1);
  // Released with the last copy of the task, whether it ran or not.
  std::shared_ptr<void> token(nullptr, [&pending](void*) { pending.Done(); });
  return runner.Post(key, [token = std::move(token), fn = std::move(fn)] { fn(); });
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
