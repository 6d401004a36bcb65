// The executor: posts, the dispatcher that turns notices into pool jobs, the drain job, idle
// clean-up, stopping, and the process's default executor.
#include "ostrel/gotask/grouptask/group_task.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ostrel/format.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic.h"
#include "ostrel/panic_record.h"
#include "ostrel/timeutil.h"

namespace ostrel::gotask::grouptask {
namespace {

Error GroupTaskStoppedError() {
  return NewError("[停止工作]不能压入任务");
}

// The executor whose function this thread is running: Stop called from there would wait
// for itself.
thread_local const GroupTask* group_task_running_here = nullptr;

}  // namespace

GroupTask::GroupTask(Clock& clock) : clock_(clock) {}

GroupTask::~GroupTask() {
  Stop();
}

std::unique_ptr<GroupTask> NewGroupTask(Clock& clock) {
  return std::make_unique<GroupTask>(clock);
}

GroupTask& DefaultGroupTask() {
  static GroupTask* task = [] {
    try {
      auto* t = new GroupTask();
      t->ConfigMaxWork(128);
      t->ConfigMinWork(20);
      t->ConfigChannelMaxQueueSize(8192);
      t->Start();
      return t;
    } catch (...) {
      throw Panic("DefaultWorkers创建失败!!!");
    }
  }();
  return *task;
}

void GroupTask::Start() {
  MutexLock run(runlk_);
  if (started_.load() || is_terminated_.load()) return;
  post_task_chan_ =
      std::make_unique<BlockingQueue<GroupRef>>(std::numeric_limits<std::size_t>::max(), clock_);
  notice_capacity_ = channel_max_queue_size_.load();
  TaskPoolOptions options;
  options.clock = &clock_;
  task_pool_ = NewTaskPool(notice_capacity_, options);
  task_pool_->SetWorkMin(config_min_work_num_.load());
  // At least one worker: a pool without any would never run what posts accept (and Stop,
  // which waits for it, would never return).
  task_pool_->SetWorkMax(std::max(config_max_work_num_.load(), 1));
  task_pool_->RunMinWorkers();
  dispatcher_ = std::jthread([this] {
    // A panic restarts the loop: a dispatcher that ended would strand every later post.
    bool done = false;
    while (!done) {
      CatchPanic([&] {
        DispatchLoop();
        done = true;
      });
    }
  });
  // Everything a post needs exists before posts are let in.
  WriterLock lock(channel_lk_);
  started_.store(true);
}

void GroupTask::Stop() {
  if (group_task_running_here == this) {
    LogPrintf(
        "GroupTask.Stop called by one of its own functions: refused, it would wait for "
        "itself");
    return;
  }
  MutexLock run(runlk_);
  {
    WriterLock lock(channel_lk_);
    if (is_terminated_.exchange(true) || !started_.load()) return;
  }
  // No post gets in now; every accepted one has its notice queued or its drain running.
  {
    MutexLock lock(drain_mu_);
    drain_cv_.wait(lock.Native(),
                   [this] { return taskcnt_.load() == 0 && worker_num_.load() == 0; });
  }
  post_task_chan_->Push(GroupRef());
  dispatcher_.join();
  task_pool_->Close();
}

Error GroupTask::PostTaskFunc(const Value& group_id, TaskFunc fn) {
  GroupRef group;
  Error err;
  bool notify = false;
  // Counted before the push, so a drain never counts it down first; a refused push is counted
  // down again under the table lock, before Stop can begin its wait for the count: a decrement
  // after it would wake nobody.
  const auto push = [&](const GroupRef& into) {
    taskcnt_++;
    err = into->Push(std::move(fn), notify);
    if (err) taskcnt_--;
  };
  {
    ReaderLock lock(channel_lk_);
    if (!Accepting()) return GroupTaskStoppedError();
    auto it = channel_map_.find(group_id);
    if (it != channel_map_.end()) {
      group = it->second;
      push(group);
    }
  }
  if (!group) {
    // The push happens under the table lock, so a clean-up never removes a group between
    // finding it and queueing into it.
    WriterLock lock(channel_lk_);
    if (!Accepting()) return GroupTaskStoppedError();
    GroupRef& slot = channel_map_[group_id];
    if (!slot) {
      slot = std::make_shared<GroupTaskChannel>(group_id, channel_max_queue_size_.load(), clock_,
                                                channel_obj_cnt_);
    }
    group = slot;
    push(group);
  }
  if (err) {
    pushfailcnt_++;
    return err;
  }
  if (notify) post_task_chan_->Push(std::move(group));
  return nullptr;
}

bool GroupTask::RemoveFixedGroupChannel(const Value& group_id) {
  WriterLock lock(channel_lk_);
  if (channel_map_.erase(group_id) > 0) return true;
  if (!PanicCatchEnabled.load()) throw Panic(Sprintf("%s channel is null", group_id));
  return false;
}

std::int32_t GroupTask::ChannelSize() const {
  ReaderLock lock(channel_lk_);
  return static_cast<std::int32_t>(channel_map_.size());
}

void GroupTask::DispatchLoop() {
  Ticker tick(std::chrono::seconds(60), clock_);
  for (;;) {
    if (tick.TryTick()) DoIdle();
    std::optional<GroupRef> notice = post_task_chan_->PopUntil(tick.NextTick());
    if (!notice) continue;
    if (!*notice) return;
    Dispatch(*notice);
  }
}

void GroupTask::Dispatch(const GroupRef& group) {
  group->BeginWork();
  bool posted = task_pool_->PostTask(
      [this, group](TaskWorker& worker, const Args&) { RunGroupJob(group, worker); });
  if (posted) return;
  // The pool's queue stayed full: the group keeps its drain flag and comes round again.
  pushfailcnt_++;
  group->EndWork();
  post_task_chan_->Push(group);
}

void GroupTask::RunGroupJob(const GroupRef& group, TaskWorker& worker) {
  worker_num_++;
  group->BeginExec(worker.GoID());
  group->busy_cnt_++;
  const GroupTask* outer = std::exchange(group_task_running_here, this);
  for (;;) {
    while (std::optional<TaskFunc> rec = group->Pop()) {
      taskcnt_--;
      if (*rec) CatchPanic(*rec);
    }
    group->EndWork();
    if (!group->ReclaimDrain()) break;
    group->BeginWork();
  }
  group_task_running_here = outer;
  group->busy_cnt_--;
  worker_num_--;
  // Stop checks its condition under drain_mu_: taking it here keeps the wake-up from
  // slipping in between its check and its wait.
  if (is_terminated_.load()) {
    MutexLock lock(drain_mu_);
  }
  drain_cv_.notify_all();
}

void GroupTask::DoIdle() {
  if (free_channel_timeout_secs_ <= 0) return;
  MonoTime now = clock_.Mono();
  if (last_free_channel_t_ && std::chrono::duration<double>(now - *last_free_channel_t_).count() <=
                                  free_channel_timeout_secs_) {
    return;
  }
  last_free_channel_t_ = now;
  Cleanup(free_channel_timeout_secs_);
}

void GroupTask::Cleanup(double seconds) {
  int removed = 0;
  std::vector<GroupRef> released;  // destroyed after the lock is let go
  {
    WriterLock lock(channel_lk_);
    for (auto it = channel_map_.begin(); it != channel_map_.end();) {
      if (it->second->CheckTryCleanup(seconds)) {
        released.push_back(std::move(it->second));
        it = channel_map_.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
  }
  if (removed == 0) return;
  std::string msg =
      Sprintf("[%s]清理[%d]没有使用的通道", DateTimeString(clock_.Now().Local()), removed);
  MutexLock lock(msg_mu_);
  latestcleanupmsg_ = std::move(msg);
}

}  // namespace ostrel::gotask::grouptask
