// The executor: settings, posting, the drain every work type shares, starting and stopping,
// and the idle clean-up.
#include "goutils/utils/multi_group_task.h"

#include <limits>
#include <utility>

#include "goutils/utils/app_hooks.h"
#include "goutils/utils/multi_group_channel.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/task_pool.h"
#include "ostrel/blocking_queue.h"
#include "ostrel/format.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

ostrel::Error MultiGroupStoppedError() {
  return ostrel::NewError("[停止工作]不能压入任务");
}

// Handed to every task that runs while its executor stops; one object serves them all.
const ostrel::Error& MultiGroupStopRunError() {
  static const auto* err = new ostrel::Error(ostrel::NewError("[工作停止]请勿执行耗时操作"));
  return *err;
}

// The executor whose task this thread is running: Stop called from there would wait for
// itself.
thread_local const MultiGroupTask* multi_group_task_running_here = nullptr;
thread_local MultiGroupTaskChannel::Batch multi_group_batch_buffer;

// Runs a function task and frees its captures; with PanicRecoverEnabled a panic is recorded
// and the drain goes on.
void RunMultiGroupFunc(ostrel::Closure& fn) {
  if (!PanicRecoverEnabled.load(std::memory_order_relaxed)) {
    fn();
  } else {
    try {
      fn();
    } catch (...) {
      HandlePanic();
    }
  }
  fn = nullptr;
}

// Runs a record; with PanicRecoverEnabled a panic is recorded and the drain goes on.
void RunMultiGroupRec(MultiGroupTaskRec& rec) {
  if (!PanicRecoverEnabled.load(std::memory_order_relaxed)) {
    rec.CallBack();
  } else {
    try {
      rec.CallBack();
    } catch (...) {
      HandlePanic();
      return;
    }
  }
  rec.Close();
}

}  // namespace

MultiGroupTask::MultiGroupTask(ostrel::Clock& clock)
    : Monitor_push(NewMonitorSpeedNTimeRec()),
      Monitor_Pop(NewMonitorSpeedNTimeRec()),
      clock_(clock) {}

MultiGroupTask::~MultiGroupTask() {
  Stop();
}

MultiGroupTaskRef NewMultiGroupTask(ostrel::Clock& clock) {
  return std::make_shared<MultiGroupTask>(clock);
}

MultiGroupTask& MultiGroupTask::ConfigMinWork(std::int32_t n) {
  config_min_work_num_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigMaxWork(std::int32_t n) {
  config_max_work_num_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigGrowIfTaskPiled(std::int32_t n) {
  config_grow_work_if_task_num_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigChannelMaxQueueSize(std::int32_t n) {
  channel_max_queue_size_.store(n);
  return *this;
}

void MultiGroupTask::ConfigChannelMaxWorkNum(const ostrel::Value& group_id, std::int32_t limit) {
  config_channel_max_work_num_.Set(group_id, limit);
  groups_.VisitLocked(group_id,
                      [&](const MultiGroupChannelRef& group) { group->SetWorkMaxCnt(limit); });
}

void MultiGroupTask::ConfigWorkType(std::uint8_t work_type) {
  if (work_type == work_type_.load()) return;
  if (!StopThreads()) return;
  work_type_.store(work_type);
}

std::vector<MultiGroupChannelRef> MultiGroupTask::Groups() const {
  std::vector<MultiGroupChannelRef> out;
  out.reserve(static_cast<std::size_t>(channel_size_.load()));
  groups_.RangeLocked([&](const ostrel::Value&, const MultiGroupChannelRef& group) {
    out.push_back(group);
    return true;
  });
  return out;
}

std::int32_t MultiGroupTask::MinWorkers() const {
  return std::max(config_min_work_num_.load(), 1);
}

std::int32_t MultiGroupTask::MaxWorkers() const {
  return std::max(config_max_work_num_.load(), 1);
}

ostrel::Error MultiGroupTask::PostTask(const ostrel::Value& group_id, MultiGroupTaskRec rec) {
  return PostRec(group_id, rec);
}

template <class PushFn>
ostrel::Error MultiGroupTask::PostWith(const ostrel::Value& group_id, PushFn&& push) {
  if (is_terminated_.load()) return MultiGroupStoppedError();
  MultiGroupChannelRef group;
  bool notice = false;
  ostrel::Error err;
  // Pushes happen under the shard's lock: the clean-up, which removes groups under the write
  // lock, never drops a group between finding it and queueing into it. The group is copied
  // out only when a notice or a growth check needs it.
  auto push_locked = [&](const MultiGroupChannelRef& g) {
    err = PushLocked(*g, push, notice);
    if (notice) {
      group = g;
    } else if (!err && work_type_.load() == 0 && FixedWorker.load() == 0) {
      // Type 0: tasks piling up ask the patrol task for one more worker.
      std::int32_t grow = config_grow_work_if_task_num_.load();
      if (grow > 0 && taskcnt_.load() > grow) group = g;
    }
  };
  if (!groups_.VisitLocked(group_id, push_locked)) {
    groups_.VisitOrEmplaceLocked(
        group_id,
        [&] {
          auto [limit, found] = config_channel_max_work_num_.Load(group_id);
          channel_size_++;
          return std::make_shared<MultiGroupTaskChannel>(group_id, channel_max_queue_size_.load(),
                                                         found ? limit : 1, clock_,
                                                         channel_obj_cnt_);
        },
        [&](const MultiGroupChannelRef& g, bool) { push_locked(g); });
  }
  if (err) return err;
  if (notice) {
    post_task_chan_->Push(std::move(group));
  } else if (group) {
    CheckGrowForGroup(group);
  }
  return nullptr;
}

template <class PushFn>
ostrel::Error MultiGroupTask::PushLocked(MultiGroupTaskChannel& group, PushFn& push, bool& notice) {
  // Looked at again under the lock: Stop's barrier then knows every post that got past it.
  if (is_terminated_.load()) return MultiGroupStoppedError();
  const bool type2 = work_type_.load() == 2;
  if (type2 && !started_.load()) return MultiGroupStoppedError();
  Monitor_push->Delta(1);
  taskcnt_++;
  if (ostrel::Error err = push(group)) {
    taskcnt_--;
    pushfailcnt_++;
    return err;
  }
  // Type 2: the post that takes a free slot hands the group to the dispatcher; otherwise a
  // job holds a slot and takes the task before it lets the slot go (DoChannelWork).
  if (type2 && group.TryBeginWork()) {
    pending_jobs_++;
    notice = true;
  }
  return nullptr;
}

ostrel::Error MultiGroupTask::PostRec(const ostrel::Value& group_id, MultiGroupTaskRec& rec) {
  if (is_terminated_.load()) return MultiGroupStoppedError();
  if (DebugMode.load() == 1) {
    rec.CallStack = ostrel::Sprintf("[%s]%s", ostrel::NowString(), ostrel::CurrentStackText());
  }
  return PostWith(group_id, [&](MultiGroupTaskChannel& group) { return group.Push(rec); });
}

ostrel::Error MultiGroupTask::PostFunc(const ostrel::Value& group_id, ostrel::Closure fn) {
  if (is_terminated_.load()) return MultiGroupStoppedError();
  // An empty function in a group queue stands for a record: an empty task runs nothing.
  if (!fn) fn = [] {};
  std::string stack;
  if (DebugMode.load() == 1) {
    stack = ostrel::Sprintf("[%s]%s", ostrel::NowString(), ostrel::CurrentStackText());
  }
  return PostWith(group_id,
                  [&](MultiGroupTaskChannel& group) { return group.PushFunc(fn, stack); });
}

ostrel::Error MultiGroupTask::PostTaskFunc(const ostrel::Value& group_id, MultiGroupTaskFunc fn) {
  return PostFunc(group_id, std::move(fn));
}

ostrel::Error MultiGroupTask::PostTaskFuncArgs(const ostrel::Value& group_id,
                                               MultiGroupTaskArgsFunc fn, ostrel::Args values) {
  // The function and its values fit a closure: no record is needed.
  return PostFunc(group_id, [fn = std::move(fn), values = std::move(values)] {
    if (fn) fn(values);
  });
}

ostrel::Error MultiGroupTask::PostTaskArgs(const ostrel::Value& group_id, MultiGroupTaskCallBack cb,
                                           ostrel::Args values) {
  MultiGroupTaskRec rec;
  rec.Args = std::move(values);
  rec.Cb = std::move(cb);
  return PostRec(group_id, rec);
}

ostrel::Error MultiGroupTask::PostTaskArgsEx(const ostrel::Value& group_id,
                                             MultiGroupTaskArgsFunc fn, ostrel::Args values) {
  return PostTaskFuncArgs(group_id, std::move(fn), std::move(values));
}

void MultiGroupTask::DoChannelWork(const MultiGroupChannelRef& group, std::uint64_t goid) {
  const MultiGroupTask* outer = std::exchange(multi_group_task_running_here, this);
  // The thread's batch buffer keeps its room from drain to drain.
  MultiGroupTaskChannel::Batch batch = std::move(multi_group_batch_buffer);
  for (;;) {
    group->BeginExec(goid);
    // The only drain of its group takes what is queued under one lock; drains that share a
    // group take one task at a time, so each gets some.
    const std::size_t max = group->WorkMaxCnt() == 1 ? 256 : 1;
    while (const std::size_t n = group->TakeBatch(batch, max)) {
      // Taken out of the queue as a batch; each still counts in the group's size until it runs.
      taskcnt_ -= static_cast<std::int32_t>(n);
      Monitor_Pop->Delta(static_cast<std::int64_t>(n));
      std::size_t next_rec = 0;
      for (ostrel::Closure& fn : batch.fns) {
        group->Taken();
        if (fn) {
          RunMultiGroupFunc(fn);
          continue;
        }
        MultiGroupTaskRec& rec = batch.recs[next_rec++];
        if (is_terminated_.load()) rec.err_ = MultiGroupStopRunError();
        RunMultiGroupRec(rec);
      }
      batch.clear();
    }
    group->EndExec();
    group->EndWork();
    // A task queued after the last take whose poster found this slot taken: take the slot
    // again and run it, unless another thread took it (that one runs it then).
    if (!group->HasQueued() || !group->TryBeginWork()) break;
  }
  multi_group_batch_buffer = std::move(batch);
  multi_group_task_running_here = outer;
}

void MultiGroupTask::DrainDone() {
  pending_jobs_--;
  // Stop checks its condition under drain_mu_: taking it here keeps the wake-up from
  // slipping in between its check and its wait.
  if (stopping_.load()) {
    ostrel::MutexLock lock(drain_mu_);
  }
  drain_cv_.notify_all();
}

bool MultiGroupTask::IdleSleep(ostrel::Duration d) {
  ostrel::MutexLock lock(threads_mu_);
  return !clock_.WaitFor(idle_cv_, lock.Native(), d, [this] { return stopping_.load(); });
}

void MultiGroupTask::Start() {
  ostrel::MutexLock run(run_mu_);
  // A second executor finds the shared monitors already added.
  (void)DefaultMonitorCenter().AddMonitor(ostrel::Value(Monitor_push));
  (void)DefaultMonitorCenter().AddMonitor(ostrel::Value(Monitor_Pop));  // as above
  switch (work_type_.load()) {
    case 0: {
      ostrel::gotask::DefaultPatrolTask().CheckStart();
      {
        ostrel::MutexLock lock(threads_mu_);
        threads_started_ = true;
      }
      is_terminated_.store(false);
      while (worker_num_.load() < MinWorkers()) {
        if (!CheckGrowWork()) break;
      }
      return;
    }
    case 1:
      if (!started_.load()) {
        {
          ostrel::MutexLock lock(threads_mu_);
          threads_started_ = true;
        }
        started_.store(true);
        loop_ = std::jthread([this] { ScanLoop(); });
      }
      is_terminated_.store(false);
      return;
    default:
      if (!started_.load()) {
        auto chan = std::make_shared<NoticeQueue>(std::numeric_limits<std::size_t>::max(), clock_);
        std::shared_ptr<TaskPool> pool = NewTaskPool(channel_max_queue_size_.load(), clock_);
        pool->SetWorkMin(config_min_work_num_.load());
        pool->SetWorkMax(MaxWorkers());
        pool->RunMinWorkers();
        {
          ostrel::MutexLock lock(pool_mu_);
          post_task_chan_ = chan;
          task_pool_ = pool;
          notice_capacity_ = 2 * channel_max_queue_size_.load();
        }
        {
          ostrel::MutexLock lock(threads_mu_);
          threads_started_ = true;
        }
        loop_ = std::jthread([this, chan, pool] {
          // A panic restarts the loop: a dispatcher that ended would strand every later post.
          bool done = false;
          while (!done) {
            PanicHandler([&] {
              DispatchLoop(*chan, *pool);
              done = true;
            });
          }
        });
        // Everything a post needs exists before posts are let in.
        started_.store(true);
      }
      is_terminated_.store(false);
      return;
  }
}

void MultiGroupTask::Stop() {
  StopThreads();
}

bool MultiGroupTask::StopThreads() {
  if (multi_group_task_running_here == this) {
    ostrel::LogPrintf(
        "MultiGroupTask.Stop called by one of its own tasks: refused, it would wait for itself");
    return false;
  }
  ostrel::MutexLock run(run_mu_);
  is_terminated_.store(true);
  // Every post that passed its check under a shard's lock has queued.
  groups_.Barrier();
  bool started;
  {
    ostrel::MutexLock lock(threads_mu_);
    started = threads_started_;
    stopping_.store(started);
  }
  if (started) {
    idle_cv_.notify_all();
    switch (work_type_.load()) {
      case 0:
        WaitDetached();
        break;
      case 1:
        loop_.join();
        WaitDetached();
        started_.store(false);
        break;
      default: {
        {
          ostrel::MutexLock lock(drain_mu_);
          drain_cv_.wait(lock.Native(),
                         [this] { return pending_jobs_.load() == 0 && taskcnt_.load() == 0; });
        }
        post_task_chan_->Push(MultiGroupChannelRef());
        loop_.join();
        task_pool_->Close();
        started_.store(false);
        break;
      }
    }
    ostrel::MutexLock lock(threads_mu_);
    threads_started_ = false;
    stopping_.store(false);
  }
  DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(Monitor_push));
  DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(Monitor_Pop));
  return true;
}

void MultiGroupTask::Terminate() {
  is_terminated_.store(true);
}

// Idle clean-up.

void MultiGroupTask::DoIdle() {
  if (free_channel_timeout_secs_ <= 0 || free_channel_flag_.exchange(true)) return;
  ostrel::MonoTime now = clock_.Mono();
  if (!last_free_channel_t_ || std::chrono::duration<double>(now - *last_free_channel_t_).count() >
                                   free_channel_timeout_secs_) {
    last_free_channel_t_ = now;
    Cleanup(free_channel_timeout_secs_);
  }
  free_channel_flag_.store(false);
}

void MultiGroupTask::Cleanup(double seconds) {
  // Destroyed after the locks are let go.
  std::vector<MultiGroupChannelRef> released =
      groups_.EraseIfLocked([&](const ostrel::Value&, const MultiGroupChannelRef& group) {
        return group->TryMarkCleanup(seconds);
      });
  const int removed = static_cast<int>(released.size());
  channel_size_ -= removed;
  if (removed == 0) return;
  std::string msg = ostrel::Sprintf("[%s]清理[%d]没有使用的通道",
                                    ostrel::DateTimeString(clock_.Now().Local()), removed);
  ostrel::MutexLock lock(msg_mu_);
  latestcleanupmsg_ = std::move(msg);
}

}  // namespace goutils::utils
