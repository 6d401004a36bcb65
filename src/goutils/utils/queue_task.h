// QueueTask: a bounded queue of argument lists served by an elastic set of worker threads
// that call a task, worker or interval callback; idle workers poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/worker_threads.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/sync_queue.h"
#include "ostrel/value.h"

namespace goutils::utils {

class QueueTask;

// One worker of a QueueTask.
class WorkerRec {
 public:
  explicit WorkerRec(QueueTask& owner) : owner_(owner) {}
  std::uint8_t State() const { return state_; }
  ostrel::Duration IdleTime() const { return idletime_; }
  QueueTask& Owner() const { return owner_; }

  ostrel::Value TagPtr;  // free for the callbacks

 private:
  friend class QueueTask;
  QueueTask& owner_;
  ostrel::Duration idletime_{0};
  std::uint8_t state_ = 1;
};

class QueueTask {
 public:
  using TaskCallback = std::function<void(const ostrel::Args&)>;
  using WorkCallback = std::function<void(WorkerRec&, const ostrel::Args&)>;
  using IdleCallback = std::function<void(WorkerRec&)>;

  explicit QueueTask(ostrel::Clock& clock = ostrel::SystemClock()) : clock_(clock) {}
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;
  ~QueueTask() { Stop(); }

  // Configure before Start. The first mode set of interval, worker and task callback runs.
  QueueTask& ConfigTaskCallBackFunc(TaskCallback cb);
  QueueTask& ConfigWorkCallBackCallBackFunc(WorkCallback cb);
  // Called in every idle pass and once when a worker ends.
  QueueTask& ConfigIdleCallBackFunc(IdleCallback cb);
  // The sleep of an idle pass; 0 gives 100 ms.
  QueueTask& ConfigIdleSleepTime(ostrel::Duration d);
  // Calls fn in every pass, sleeping d between passes that leave the queue empty.
  QueueTask& ConfigIntervalCallBack(ostrel::Duration d, std::function<void()> fn);
  QueueTask& ConfigMaxQueueSize(std::int64_t n);
  QueueTask& ConfigWorkNum(std::int32_t min, std::int32_t max);
  QueueTask& ConfigMaxNum(std::int32_t max);
  // A push that leaves more than n items queued starts one more worker; 0 or less: never.
  QueueTask& ConfigGrowWorkerIfTaskNum(std::int32_t n);
  // Counters raised by one per pop and per push.
  void ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop,
                     std::shared_ptr<MonitorSpeedNTimeRec> push);

  // Starts the minimum workers (bounds of 0 or less become 1).
  QueueTask& Start();
  // Ends the workers after their current pass and waits for them; queued items stay.
  void Stop();

  // "任务已经请求停止！" when stopped, "队列超过堆积数量[%d]！" when full.
  template <class... A>
  ostrel::Error Push(A&&... args) {
    return PushArgs(ostrel::Args{ostrel::Value(std::forward<A>(args))...});
  }
  ostrel::Error PushArgs(ostrel::Args args);
  std::optional<ostrel::Args> PopTaskArg();
  // Takes up to n items, handing each to fn; stops when empty or after fn answers false.
  // Returns the items taken.
  int PopTaskArgMaxFunc(int n, const std::function<bool(const ostrel::Args&)>& fn);
  std::int32_t Count() const { return data_queue_.Count(); }
  std::int32_t WorkerNum() const { return worker_num_.load(); }
  std::int32_t PushFailCnt() const { return push_fail_cnt_.load(); }
  ostrel::Duration IdleSleepTime() const { return interval_idle_sleep_; }
  // "max_size:%d,remain:%d,worknum:%d/%d", then the refused pushes and the monitors.
  std::string StatusString() const;
  // The same as a JSON object.
  std::string String() const;

  std::string Id;

 private:
  // Counts one more worker and starts it, unless that would pass the maximum.
  bool TryStartWorker();
  void DoWorker();
  // Sleeps one idle pass; false when stopped meanwhile.
  bool IdleSleep();

  ostrel::Clock& clock_;
  std::atomic<std::int32_t> worker_num_{0};
  std::int32_t min_work_cnt_ = 0;
  std::int32_t max_work_cnt_ = 0;
  std::atomic<std::int32_t> push_fail_cnt_{0};
  std::int32_t grow_worker_if_task_num_ = 1;
  std::atomic<bool> is_terminated_{false};
  TaskCallback ontaskcb_;
  WorkCallback on_work_task_cb_;
  IdleCallback on_idle_cb_;
  ostrel::Duration interval_idle_sleep_ = std::chrono::milliseconds(100);
  std::function<void()> on_interval_cb_;
  ostrel::SyncQueueT<ostrel::Args> data_queue_;
  std::int64_t max_queue_size_ = 1024;
  std::shared_ptr<MonitorSpeedNTimeRec> monitor_pop_;
  std::shared_ptr<MonitorSpeedNTimeRec> monitor_push_;

  ostrel::Mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  WorkerThreadSet threads_;
};

std::shared_ptr<QueueTask> NewQueueTaskFunc(ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace goutils::utils
