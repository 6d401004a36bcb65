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
thread_local std::vector<MultiGroupTaskRec> multi_group_batch_buffer;

void OnTaskFuncNoArgs(MultiGroupTaskRec& rec) {
  auto* fn = std::get_if<MultiGroupTaskFunc>(&rec.paramFunc);
  if (fn != nullptr && *fn) (*fn)();
}

void OnTaskFuncArgs(MultiGroupTaskRec& rec) {
  auto* fn = std::get_if<MultiGroupTaskArgsFunc>(&rec.paramFunc);
  if (fn != nullptr && *fn) (*fn)(rec.Args);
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
  GroupShard& shard = ShardOf(group_id);
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(group_id);
  if (it != shard.map.end()) it->second->SetWorkMaxCnt(limit);
}

void MultiGroupTask::ConfigWorkType(std::uint8_t work_type) {
  if (work_type == work_type_.load()) return;
  if (!StopThreads()) return;
  work_type_.store(work_type);
}

MultiGroupTask::GroupShard& MultiGroupTask::ShardOf(const ostrel::Value& id) const {
  return shards_[std::hash<ostrel::Value>{}(id) % kGroupShards];
}

std::vector<MultiGroupChannelRef> MultiGroupTask::Groups() const {
  std::vector<MultiGroupChannelRef> out;
  out.reserve(static_cast<std::size_t>(channel_size_.load()));
  for (const GroupShard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, group] : shard.map)
      out.push_back(group);
  }
  return out;
}

void MultiGroupTask::PostBarrier() {
  for (GroupShard& shard : shards_) {
    std::unique_lock lock(shard.mu);
  }
}

ostrel::Error MultiGroupTask::PostTask(const ostrel::Value& group_id, MultiGroupTaskRec rec) {
  if (is_terminated_.load()) return MultiGroupStoppedError();
  if (DebugMode.load() == 1) {
    rec.CallStack = ostrel::Sprintf("[%s]%s", ostrel::NowString(), ostrel::CurrentStackText());
  }
  GroupShard& shard = ShardOf(group_id);
  MultiGroupChannelRef group;
  NoticeQueue* notice = nullptr;
  ostrel::Error err;
  {
    // Pushes happen under the shard's lock: the clean-up, which removes groups under the
    // write lock, never drops a group between finding it and queueing into it.
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(group_id);
    if (it != shard.map.end()) {
      group = it->second;
      err = PushLocked(*group, rec, notice);
    }
  }
  if (!group) {
    std::unique_lock lock(shard.mu);
    MultiGroupChannelRef& slot = shard.map[group_id];
    if (!slot) {
      auto [limit, found] = config_channel_max_work_num_.Load(group_id);
      slot = std::make_shared<MultiGroupTaskChannel>(group_id, channel_max_queue_size_.load(),
                                                     found ? limit : 1, clock_, channel_obj_cnt_);
      channel_size_++;
    }
    group = slot;
    err = PushLocked(*group, rec, notice);
  }
  if (err) return err;
  if (notice != nullptr) {
    notice->Push(std::move(group));
  } else if (work_type_.load() == 0 && FixedWorker.load() == 0) {
    std::int32_t grow = config_grow_work_if_task_num_.load();
    if (grow > 0 && taskcnt_.load() > grow) CheckGrowForGroup(group);
  }
  return nullptr;
}

ostrel::Error MultiGroupTask::PushLocked(MultiGroupTaskChannel& group, MultiGroupTaskRec& rec,
                                         NoticeQueue*& notice) {
  // Looked at again under the lock: Stop's barrier then knows every post that got past it.
  if (is_terminated_.load()) return MultiGroupStoppedError();
  const bool type2 = work_type_.load() == 2;
  if (type2 && !started_.load()) return MultiGroupStoppedError();
  Monitor_push->Delta(1);
  taskcnt_++;
  if (ostrel::Error err = group.Push(rec)) {
    taskcnt_--;
    pushfailcnt_++;
    return err;
  }
  // Type 2: the post that takes a free slot hands the group to the dispatcher; otherwise a
  // job holds a slot and takes the record before it lets the slot go (DoChannelWork).
  if (type2 && group.TryBeginWork()) {
    pending_jobs_++;
    notice = post_task_chan_.get();
  }
  return nullptr;
}

ostrel::Error MultiGroupTask::PostTaskFunc(const ostrel::Value& group_id, MultiGroupTaskFunc fn) {
  MultiGroupTaskRec rec;
  rec.paramFunc = std::move(fn);
  rec.Cb = &OnTaskFuncNoArgs;
  return PostTask(group_id, std::move(rec));
}

ostrel::Error MultiGroupTask::PostTaskFuncArgs(const ostrel::Value& group_id,
                                               MultiGroupTaskArgsFunc fn, ostrel::Args values) {
  MultiGroupTaskRec rec;
  rec.Args = std::move(values);
  rec.paramFunc = std::move(fn);
  rec.Cb = &OnTaskFuncArgs;
  return PostTask(group_id, std::move(rec));
}

ostrel::Error MultiGroupTask::PostTaskArgs(const ostrel::Value& group_id, MultiGroupTaskCallBack cb,
                                           ostrel::Args values) {
  MultiGroupTaskRec rec;
  rec.Args = std::move(values);
  rec.Cb = std::move(cb);
  return PostTask(group_id, std::move(rec));
}

ostrel::Error MultiGroupTask::PostTaskArgsEx(const ostrel::Value& group_id,
                                             MultiGroupTaskArgsFunc fn, ostrel::Args values) {
  MultiGroupTaskRec rec;
  rec.Args = std::move(values);
  rec.Cb = [fn = std::move(fn)](MultiGroupTaskRec& r) {
    if (fn) fn(r.Args);
  };
  return PostTask(group_id, std::move(rec));
}

void MultiGroupTask::DoChannelWork(const MultiGroupChannelRef& group, std::uint64_t goid) {
  const MultiGroupTask* outer = std::exchange(multi_group_task_running_here, this);
  // The thread's batch buffer keeps its room from drain to drain.
  std::vector<MultiGroupTaskRec> batch = std::move(multi_group_batch_buffer);
  for (;;) {
    group->BeginExec(goid);
    // The only drain of its group takes what is queued under one lock; drains that share a
    // group take one record at a time, so each gets some.
    const std::size_t max = group->WorkMaxCnt() == 1 ? 256 : 1;
    while (group->TakeBatch(batch, max) > 0) {
      for (MultiGroupTaskRec& rec : batch) {
        group->Taken();
        taskcnt_--;
        Monitor_Pop->Delta(1);
        if (is_terminated_.load()) rec.err_ = MultiGroupStopRunError();
        RunMultiGroupRec(rec);
      }
      batch.clear();
    }
    group->EndExec();
    group->EndWork();
    // A record queued after the last pop whose poster found this slot taken: take the slot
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
    std::lock_guard lock(drain_mu_);
  }
  drain_cv_.notify_all();
}

bool MultiGroupTask::IdleSleep(ostrel::Duration d) {
  std::unique_lock lock(threads_mu_);
  return !clock_.WaitFor(idle_cv_, lock, d, [this] { return stopping_.load(); });
}

void MultiGroupTask::Start() {
  std::lock_guard run(run_mu_);
  // A second executor finds the shared monitors already added.
  (void)DefaultMonitorCenter().AddMonitor(ostrel::Value(Monitor_push));
  (void)DefaultMonitorCenter().AddMonitor(ostrel::Value(Monitor_Pop));
  switch (work_type_.load()) {
    case 0: {
      ostrel::gotask::DefaultPatrolTask().CheckStart();
      {
        std::lock_guard lock(threads_mu_);
        threads_started_ = true;
      }
      is_terminated_.store(false);
      while (worker_num_.load() < config_min_work_num_.load()) {
        if (!CheckGrowWork()) break;
      }
      return;
    }
    case 1:
      if (!started_.load()) {
        {
          std::lock_guard lock(threads_mu_);
          threads_started_ = true;
        }
        started_.store(true);
        loop_ = std::thread([this] { ScanLoop(); });
      }
      is_terminated_.store(false);
      return;
    default:
      if (!started_.load()) {
        auto chan = std::make_shared<NoticeQueue>(std::numeric_limits<std::size_t>::max(), clock_);
        std::shared_ptr<TaskPool> pool = NewTaskPool(channel_max_queue_size_.load(), clock_);
        pool->SetWorkMin(config_min_work_num_.load());
        pool->SetWorkMax(config_max_work_num_.load());
        pool->RunMinWorkers();
        {
          std::lock_guard lock(pool_mu_);
          post_task_chan_ = chan;
          task_pool_ = pool;
          notice_capacity_ = 2 * channel_max_queue_size_.load();
        }
        {
          std::lock_guard lock(threads_mu_);
          threads_started_ = true;
        }
        loop_ = std::thread([this, chan, pool] {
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
  std::lock_guard run(run_mu_);
  is_terminated_.store(true);
  PostBarrier();
  bool started;
  {
    std::lock_guard lock(threads_mu_);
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
          std::unique_lock lock(drain_mu_);
          drain_cv_.wait(lock,
                         [this] { return pending_jobs_.load() == 0 && taskcnt_.load() == 0; });
        }
        post_task_chan_->Push(MultiGroupChannelRef());
        loop_.join();
        task_pool_->Close();
        started_.store(false);
        break;
      }
    }
    std::lock_guard lock(threads_mu_);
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
  int removed = 0;
  std::vector<MultiGroupChannelRef> released;  // destroyed after the locks are let go
  for (GroupShard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    for (auto it = shard.map.begin(); it != shard.map.end();) {
      if (it->second->TryMarkCleanup(seconds)) {
        released.push_back(std::move(it->second));
        it = shard.map.erase(it);
        channel_size_--;
        removed++;
      } else {
        ++it;
      }
    }
  }
  if (removed == 0) return;
  std::string msg = ostrel::Sprintf("[%s]清理[%d]没有使用的通道",
                                    ostrel::DateTimeString(clock_.Now().Local()), removed);
  std::lock_guard lock(msg_mu_);
  latestcleanupmsg_ = std::move(msg);
}

}  // namespace goutils::utils
