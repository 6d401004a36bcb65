// MultiGroupTask: keyed worker groups. Tasks posted under one group id run one after another
// in the order they were accepted, groups side by side, on polling workers (type 0), a thread
// per ready group (type 1) or a dispatcher and an elastic pool (type 2).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "goutils/utils/multi_group_task_rec.h"
#include "ostrel/clock.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace ostrel {
template <class T>
class BlockingQueue;
}  // namespace ostrel
namespace ostrel::gotask {
class TaskPool;
}  // namespace ostrel::gotask

namespace goutils::utils {

// Held by pointer only: their headers are multi_group_channel.h, speed_monitor.h.
class MultiGroupTaskChannel;
using MultiGroupChannelRef = std::shared_ptr<MultiGroupTaskChannel>;
class MonitorSpeedNTimeRec;
class MultiGroupTaskSignGroup;
using ostrel::gotask::TaskPool;
struct MultiGroupTaskSignRec;
// A member of a sign group: called with the trigger's values.
using SignCallBack = std::function<void(const ostrel::Args&)>;

class MultiGroupTask : public std::enable_shared_from_this<MultiGroupTask>,
                       public ostrel::KeyedExecutor {
 public:
  // Work type 0, not started: 10 to 128 workers, 5 waiting tasks before a worker is added,
  // 4096 queued tasks per group, idle groups removed after 120 s.
  explicit MultiGroupTask(ostrel::Clock& clock = ostrel::SystemClock());
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;
  // Stops the executor.
  ~MultiGroupTask() override;

  // Settings. Types 0 and 1 read the worker bounds as they work, type 2 when it starts; the
  // queue limit reaches groups made afterwards (and the type 2 pool when it starts).
  MultiGroupTask& ConfigMinWork(std::int32_t n);
  MultiGroupTask& ConfigMaxWork(std::int32_t n);
  MultiGroupTask& ConfigGrowIfTaskPiled(std::int32_t n);
  MultiGroupTask& ConfigChannelMaxQueueSize(std::int32_t n);
  std::int32_t GetChannelMaxQueueSize() const { return channel_max_queue_size_.load(); }
  // The most threads draining that group at once (0: no limit; a negative limit counts as
  // 1), for the group now and whenever it is made again.
  void ConfigChannelMaxWorkNum(const ostrel::Value& group_id, std::int32_t limit);
  // Another type stops the executor first; the caller starts it again.
  void ConfigWorkType(std::uint8_t work_type);
  std::uint8_t GetWorkType() const { return work_type_.load(); }
  std::int32_t TaskCnt() const { return taskcnt_.load(); }
  bool IsTerminated() const { return is_terminated_.load(); }

  // Registers the two monitors with DefaultMonitorCenter and starts the threads of the work
  // type. Starting a started executor starts nothing more.
  void Start();
  // Refuses further posts, waits until every accepted task has run (tasks that run now see
  // the stop error), ends the threads and removes the monitors. Returns at once when no
  // thread was started. Called by one of this executor's own tasks it would wait for itself:
  // it logs the refusal and returns without stopping anything.
  void Stop();
  // Refuses further posts; the threads keep running until Stop.
  void Terminate();

  // Queues the record under the group. Errors: "[停止工作]不能压入任务" (stopped, or type 2
  // not started), "队列[%v]超过堆积数量[%d]！" (the group holds its limit).
  ostrel::Error PostTask(const ostrel::Value& group_id, MultiGroupTaskRec rec);
  ostrel::Error PostTaskFunc(const ostrel::Value& group_id, MultiGroupTaskFunc fn);
  // The keyed executor's post: PostTaskFunc.
  ostrel::Error Post(const ostrel::Value& key, ostrel::Closure fn) override {
    return PostTaskFunc(key, std::move(fn));
  }
  ostrel::Error PostTaskFuncArgs(const ostrel::Value& group_id, MultiGroupTaskArgsFunc fn,
                                 ostrel::Args values);
  // cb reads the values, GetGroupID and GetError from the record it is given.
  ostrel::Error PostTaskArgs(const ostrel::Value& group_id, MultiGroupTaskCallBack cb,
                             ostrel::Args values);
  ostrel::Error PostTaskArgsEx(const ostrel::Value& group_id, MultiGroupTaskArgsFunc fn,
                               ostrel::Args values);
  // Posts fn and waits for it: (true, null) once it has run; (false, null) when the time-out
  // came before it started (it then never runs); (false, error) for a refused post. A
  // function that has started is waited for however long it takes.
  std::pair<bool, ostrel::Error> PostTaskFuncAndWait(const ostrel::Value& group_id,
                                                     ostrel::Duration timeout,
                                                     MultiGroupTaskFunc fn);
  // The callback of PostTaskFuncAndWait.
  static void WaitExecFunc(MultiGroupTaskRec& rec);
  // Posts fn and reports whether it finished within the time-out, looking every 100 ms.
  bool WaitForFuncDone(const ostrel::Value& group_id, ostrel::Duration timeout,
                       MultiGroupTaskFunc fn);

  // Status texts: the report, its one-line form, numbered blocks of chosen groups (n ≤ 0:
  // all), one group's block and line ("NULL" for an unknown group), and an error naming a
  // group busy for more than 10 s.
  std::string StatusString() const;
  std::string StatusSimpleString() const;
  std::string DetailsEx2(bool all, int n, std::string_view searchval,
                         std::string_view exclusive) const;
  std::string DetailsEx(bool all, int n) const { return DetailsEx2(all, n, "", ""); }
  std::string Details(bool all) const { return DetailsEx2(all, 0, "", ""); }
  std::string GroupStatus(const ostrel::Value& group_id) const;
  std::string GroupSimpleStatus(const ostrel::Value& group_id) const;
  ostrel::Error CheckAbnormal() const;

  // Sign groups: callbacks registered under a sign id in a sign group, all called by one
  // task posted under the sign group id.
  bool SignRegister(const ostrel::Value& sign_id, const ostrel::Value& sign_group_id,
                    SignCallBack cb);
  bool SignUnRegister(const ostrel::Value& sign_id);
  // False when the sign group does not exist; the report learns how many were called.
  bool SignTrigger(const ostrel::Value& sign_group_id, SignReportFunc report,
                   ostrel::Args values = {});
  int SignCount() const { return sign_map_.Count(); }
  int SignGroupCount() const { return sign_group_map_.Count(); }
  // Removes every sign group without members.
  void CleanUseless();

  std::int32_t ChannelSize() const { return channel_size_.load(); }
  std::int32_t PushFailCnt() const { return pushfailcnt_.load(); }
  std::int32_t WorkerNum() const { return worker_num_.load(); }
  // Group objects alive, in the table or held by a running drain.
  std::int32_t ChannelObjCnt() const { return channel_obj_cnt_.load(); }

  // A name for the executor; set before sharing.
  std::string Id;
  // Non-zero: type 0 workers never retire and posts never add workers.
  std::atomic<std::uint8_t> FixedWorker{0};
  // 0: a sign group goes as soon as its last member leaves; 1: CleanUseless removes it.
  std::atomic<std::intptr_t> config_remove_flag{1};
  // Posts that reached a group queue (accepted or refused) and tasks taken out of queues.
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_push;
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Pop;

 private:
  using NoticeQueue = ostrel::BlockingQueue<MultiGroupChannelRef>;

  // PostTask without moving the record: it is moved once, into the group's queue; a refused
  // record stays with the caller.
  ostrel::Error PostRec(const ostrel::Value& group_id, MultiGroupTaskRec& rec);
  // A task that is only a function, queued as it is (no record).
  ostrel::Error PostFunc(const ostrel::Value& group_id, ostrel::Closure fn);
  // Finds or makes the group and, under its shard's lock, checks the executor's state and
  // calls push(group), which queues the task; then hands the group to the dispatcher or asks
  // for a worker as the work type needs.
  template <class PushFn>
  ostrel::Error PostWith(const ostrel::Value& group_id, PushFn&& push);
  // Under the group's shard lock: queues the task with push(group); sets `notice` when this
  // post took a work slot that a type 2 job must use.
  template <class PushFn>
  ostrel::Error PushLocked(MultiGroupTaskChannel& group, PushFn& push, bool& notice);
  // Every group, a copy of the references taken one shard at a time.
  std::vector<MultiGroupChannelRef> Groups() const;
  // The type 2 pool and notice queue of the latest start, for the status texts.
  struct Type2Parts {
    std::shared_ptr<TaskPool> pool;
    std::shared_ptr<NoticeQueue> chan;
    std::int32_t capacity = 0;
  };
  Type2Parts Type2Snapshot() const;

  // Drains a group whose slot the caller holds, then gives the slot back; takes it again
  // when records came in meanwhile.
  void DoChannelWork(const MultiGroupChannelRef& group, std::uint64_t goid);
  void DrainDone();
  // The worker bounds as the threads use them: at least one worker, so every accepted task
  // runs (and Stop, which waits for them, ends).
  std::int32_t MinWorkers() const;
  std::int32_t MaxWorkers() const;

  // Type 0.
  bool CheckGrowWork();
  void DoWorker();
  MultiGroupChannelRef PickChannel();
  void CheckGrowForGroup(const MultiGroupChannelRef& group);
  // Type 1.
  void ScanLoop();
  // Type 2.
  void DispatchLoop(NoticeQueue& chan, TaskPool& pool);
  void Dispatch(const MultiGroupChannelRef& group, TaskPool& pool);
  // Starts fn on a detached thread counted in live_threads_; false when none could start.
  bool StartDetached(std::function<void()> fn);
  void WaitDetached();
  // Sleeps `d` on the clock unless Stop wakes it; false once stopping.
  bool IdleSleep(ostrel::Duration d);
  // Stop; false when refused.
  bool StopThreads();

  void DoIdle();
  void Cleanup(double seconds);

  ostrel::Clock& clock_;
  std::atomic<std::int32_t> channel_obj_cnt_{0};  // before the table: groups count down into it
  std::atomic<bool> is_terminated_{false};
  std::atomic<bool> started_{false};   // the type 1 scanner or the type 2 dispatcher runs
  std::atomic<bool> stopping_{false};  // Stop waits: workers leave once nothing is left
  std::atomic<std::int32_t> worker_num_{0};
  std::atomic<std::int32_t> taskcnt_{0};
  std::atomic<std::int32_t> pushfailcnt_{0};
  std::atomic<std::int32_t> channel_size_{0};
  // Type 2: slots taken for a job (in the notice queue, in the pool or running).
  std::atomic<std::int32_t> pending_jobs_{0};
  std::atomic<bool> grow_check_pending_{false};
  std::atomic<std::uint8_t> work_type_{0};
  std::atomic<std::int32_t> config_grow_work_if_task_num_{5};
  std::atomic<std::int32_t> config_max_work_num_{128};
  std::atomic<std::int32_t> config_min_work_num_{10};
  std::atomic<std::int32_t> channel_max_queue_size_{4096};
  const double free_channel_timeout_secs_ = 120.0;
  ostrel::ConcurrentMap<ostrel::Value, std::int32_t> config_channel_max_work_num_;

  // The group table. Posts push under a shard's read lock and the clean-up removes under its
  // write lock, so no post lands in a group being removed.
  ostrel::ConcurrentMap<ostrel::Value, MultiGroupChannelRef> groups_;

  // Idle clean-up: one at a time (free_channel_flag_).
  std::atomic<bool> free_channel_flag_{false};
  std::optional<ostrel::MonoTime> last_free_channel_t_;
  mutable ostrel::Mutex msg_mu_;
  std::string latestcleanupmsg_ PEX_GUARDED_BY(msg_mu_);

  // Start, Stop and ConfigWorkType one at a time.
  ostrel::Mutex run_mu_;
  // Guards starting threads against Stop, and wakes idle sleepers.
  ostrel::Mutex threads_mu_;
  bool threads_started_ PEX_GUARDED_BY(threads_mu_) = false;
  std::condition_variable idle_cv_;
  // Type 0 workers and type 1 group threads run detached: Stop waits until none is left, and
  // a thread touches nothing of the executor once it has counted itself out.
  ostrel::Mutex live_mu_;
  std::condition_variable live_cv_;
  int live_threads_ PEX_GUARDED_BY(live_mu_) = 0;
  std::jthread loop_;  // the type 1 scanner or the type 2 dispatcher; Start and Stop only

  // Type 2: made anew by every start before posts are let in (started_), so posts and the
  // dispatcher read them without a lock; kept for the status texts until the next start.
  mutable ostrel::Mutex pool_mu_;
  std::shared_ptr<NoticeQueue> post_task_chan_;
  std::shared_ptr<TaskPool> task_pool_;
  std::int32_t notice_capacity_ PEX_GUARDED_BY(pool_mu_) = 0;

  // Stop waits here in type 2 until every accepted task has run.
  ostrel::Mutex drain_mu_;
  std::condition_variable drain_cv_;

  ostrel::ConcurrentMap<ostrel::Value, std::shared_ptr<MultiGroupTaskSignRec>> sign_map_;
  ostrel::ConcurrentMap<ostrel::Value, std::shared_ptr<MultiGroupTaskSignGroup>> sign_group_map_;
  std::shared_ptr<MultiGroupTaskSignGroup> CheckGetSignGroup(const ostrel::Value& id, bool create);
  void OnSignTask(MultiGroupTaskRec& rec);
};

using MultiGroupTaskRef = std::shared_ptr<MultiGroupTask>;

// An executor with the defaults (work type 0, not started).
MultiGroupTaskRef NewMultiGroupTask(ostrel::Clock& clock = ostrel::SystemClock());

// The process's executor, made on first use in work type 1 with 20 to 128 workers and 8192
// queued tasks per group, and started; never destroyed. Panics "DefaultWorkers创建失败!!!" when
// it cannot be made.
MultiGroupTask& DefaultWorkers();
// The same object as a shared reference.
MultiGroupTaskRef DefaultWorkersRef();
// Makes the default when nothing has made it yet: true when it does. The program's start
// calls it with (2, 2, 32, 8192).
bool CheckInitialDefaultWorkers(std::uint8_t work_type, std::int32_t min_work,
                                std::int32_t max_work, std::int32_t channel_max_queue_size);

}  // namespace goutils::utils
