// Queue task workers: each pass serves one item in the configured mode or sleeps; a worker
// above the minimum that has idled for more than a second ends.
#include "goutils/utils/queue_task.h"

#include "goutils/utils/json_builder.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/format.h"
#include "ostrel/print_stderr.h"

namespace goutils::utils {

std::shared_ptr<QueueTask> NewQueueTaskFunc(ostrel::Clock& clock) {
  return std::make_shared<QueueTask>(clock);
}

QueueTask& QueueTask::ConfigTaskCallBackFunc(TaskCallback cb) {
  ontaskcb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigWorkCallBackCallBackFunc(WorkCallback cb) {
  on_work_task_cb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigIdleCallBackFunc(IdleCallback cb) {
  on_idle_cb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigIdleSleepTime(ostrel::Duration d) {
  interval_idle_sleep_ = d == ostrel::Duration::zero() ? std::chrono::milliseconds(100) : d;
  return *this;
}

QueueTask& QueueTask::ConfigIntervalCallBack(ostrel::Duration d, std::function<void()> fn) {
  ConfigIdleSleepTime(d);
  on_interval_cb_ = std::move(fn);
  return *this;
}

QueueTask& QueueTask::ConfigMaxQueueSize(std::int64_t n) {
  max_queue_size_ = n;
  return *this;
}

QueueTask& QueueTask::ConfigWorkNum(std::int32_t min, std::int32_t max) {
  min_work_cnt_ = min;
  max_work_cnt_ = max;
  return *this;
}

QueueTask& QueueTask::ConfigMaxNum(std::int32_t max) {
  max_work_cnt_ = max;
  return *this;
}

QueueTask& QueueTask::ConfigGrowWorkerIfTaskNum(std::int32_t n) {
  grow_worker_if_task_num_ = n;
  return *this;
}

void QueueTask::ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop,
                              std::shared_ptr<MonitorSpeedNTimeRec> push) {
  monitor_pop_ = std::move(pop);
  monitor_push_ = std::move(push);
}

bool QueueTask::TryStartWorker() {
  if (worker_num_.fetch_add(1) + 1 > max_work_cnt_) {
    worker_num_.fetch_sub(1);
    return false;
  }
  threads_.Start([this] { PanicRecoverGuard([this] { DoWorker(); }); });
  return true;
}

QueueTask& QueueTask::Start() {
  is_terminated_.store(false);
  if (!ontaskcb_ && !on_interval_cb_ && !on_work_task_cb_) {
    std::string text = "[QueueTask.Start()]回调事件没有赋值！\n";
    ostrel::PrintStderr(text);
  }
  if (min_work_cnt_ <= 0) min_work_cnt_ = 1;
  if (max_work_cnt_ <= 0) max_work_cnt_ = 1;
  // A minimum above the maximum stops at the maximum.
  while (worker_num_.load() < min_work_cnt_) {
    if (!TryStartWorker()) break;
  }
  return *this;
}

void QueueTask::Stop() {
  {
    ostrel::MutexLock lock(sleep_mu_);
    is_terminated_.store(true);
  }
  sleep_cv_.notify_all();
  threads_.JoinAll();
}

bool QueueTask::IdleSleep() {
  ostrel::MutexLock lock(sleep_mu_);
  return !clock_.WaitFor(sleep_cv_, lock.Native(), interval_idle_sleep_,
                         [this] { return is_terminated_.load(); });
}

void QueueTask::DoWorker() {
  WorkerRec worker(*this);
  // The count is taken back on every way out, a panic included.
  struct Leave {
    QueueTask& task;
    bool counted = true;
    ~Leave() {
      if (counted) task.worker_num_.fetch_sub(1);
    }
  } leave{*this};

  while (!is_terminated_.load()) {
    bool busy = false;
    if (on_interval_cb_) {
      on_interval_cb_();
      busy = data_queue_.Count() > 0;
    } else if (on_work_task_cb_ || ontaskcb_) {
      if (std::optional<ostrel::Args> args = data_queue_.Pop()) {
        if (monitor_pop_) monitor_pop_->Delta(1);
        worker.idletime_ = ostrel::Duration::zero();
        if (on_work_task_cb_) {
          on_work_task_cb_(worker, *args);
        } else {
          ontaskcb_(*args);
        }
        busy = true;
      }
    }
    if (busy) continue;
    if (worker.idletime_ > ostrel::kSecond) {
      // Leave only while that keeps the minimum.
      std::int32_t n = worker_num_.load();
      while (n > min_work_cnt_ && !worker_num_.compare_exchange_weak(n, n - 1)) {
      }
      if (n > min_work_cnt_) {
        leave.counted = false;
        break;
      }
    }
    if (on_idle_cb_) on_idle_cb_(worker);
    if (!IdleSleep()) break;
    worker.idletime_ += interval_idle_sleep_;
  }
  worker.state_ = 0;
  if (on_idle_cb_) on_idle_cb_(worker);
}

ostrel::Error QueueTask::PushArgs(ostrel::Args args) {
  if (is_terminated_.load()) return ostrel::NewError("任务已经请求停止！");
  if (data_queue_.Count() >= max_queue_size_) {
    push_fail_cnt_.fetch_add(1);
    return ostrel::Errorf("队列超过堆积数量[%d]！", max_queue_size_);
  }
  data_queue_.Push(std::move(args));
  if (monitor_push_) monitor_push_->Delta(1);
  if (grow_worker_if_task_num_ > 0 && data_queue_.Count() > grow_worker_if_task_num_) {
    TryStartWorker();
  }
  return nullptr;
}

std::optional<ostrel::Args> QueueTask::PopTaskArg() {
  std::optional<ostrel::Args> args = data_queue_.Pop();
  if (args && monitor_pop_) monitor_pop_->Delta(1);
  return args;
}

int QueueTask::PopTaskArgMaxFunc(int n, const std::function<bool(const ostrel::Args&)>& fn) {
  int taken = 0;
  while (taken < n) {
    std::optional<ostrel::Args> args = PopTaskArg();
    if (!args) break;
    taken++;
    if (!fn(*args)) break;
  }
  return taken;
}

std::string QueueTask::StatusString() const {
  std::string out = ostrel::Sprintf("max_size:%d,remain:%d,worknum:%d/%d", max_queue_size_,
                                    data_queue_.Count(), worker_num_.load(), max_work_cnt_);
  if (std::int32_t fails = push_fail_cnt_.load(); fails > 0) {
    out += ostrel::Sprintf(",push_fail:%d", fails);
  }
  if (monitor_pop_) out += ostrel::Sprintf("pop:%s", monitor_pop_->Info());
  if (monitor_push_) out += ostrel::Sprintf("push:%s", monitor_push_->Info());
  return out;
}

std::string QueueTask::String() const {
  JSONBuilder b;
  b.ObjectBegin();
  b.AddValues("max_size", max_queue_size_, "remain", data_queue_.Count(), "worknum",
              worker_num_.load());
  if (std::int32_t fails = push_fail_cnt_.load(); fails > 0) {
    b.Spliter().Add("push_fail_cnt", ostrel::Value::Int32(fails));
  }
  if (monitor_pop_) b.Spliter().Add("pop", ostrel::Value(monitor_pop_->Info()));
  if (monitor_push_) b.Spliter().Add("push", ostrel::Value(monitor_push_->Info()));
  b.ObjectEnd();
  return std::string(b.String());
}

}  // namespace goutils::utils
