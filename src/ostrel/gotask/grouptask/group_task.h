// GroupTask: functions posted under a group id run one at a time in posting order per
// group, groups side by side on an elastic worker pool; idle groups are removed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "ostrel/blocking_queue.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/gotask/grouptask/group_channel.h"
#include "ostrel/gotask/task_pool.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace ostrel::gotask::grouptask {

class GroupTask final : public KeyedExecutor {
 public:
  // Not started: a queue limit of 4096 per group, 10 to 128 workers, idle groups removed
  // after 120 s.
  explicit GroupTask(Clock& clock = SystemClock());
  GroupTask(const GroupTask&) = delete;
  GroupTask& operator=(const GroupTask&) = delete;
  // Stops the executor.
  ~GroupTask() override;

  // Worker bounds of the pool: read once, by Start.
  void ConfigMinWork(std::int32_t n) { config_min_work_num_.store(n); }
  void ConfigMaxWork(std::int32_t n) { config_max_work_num_.store(n); }
  // The queue limit of groups made afterwards; before Start also the pool's cache size.
  void ConfigChannelMaxQueueSize(std::int32_t n) { channel_max_queue_size_.store(n); }

  // Makes the pool (WorkMin + 1 fixed workers) and starts the dispatcher; once only.
  void Start();

  // Queues fn under the group; it runs after every function queued before it under an
  // equal id (same kind and value: "7" and 7 are two groups). Errors: "[停止工作]不能压入任务"
  // (not started or stopped), "队列[%v]超过堆积数量[%d]！" (the group holds its limit).
  Error PostTaskFunc(const Value& group_id, TaskFunc fn);
  // The keyed executor's post: PostTaskFunc.
  Error Post(const Value& key, Closure fn) override { return PostTaskFunc(key, std::move(fn)); }

  // Takes the group out of the table at once; what it still holds runs. False when absent.
  bool RemoveFixedGroupChannel(const Value& group_id);

  // Refuses further posts, waits until every accepted function has run, then ends the
  // dispatcher and the pool. Called by one of this executor's own functions it would wait
  // for itself: it logs the refusal and returns without stopping anything.
  void Stop();

  // Status texts: one group's block ("NULL" when absent), the executor report, and the
  // numbered blocks of selected groups (n ≤ 0: all).
  std::string GroupStatus(const Value& group_id) const;
  std::string StatusString() const;
  std::string DetailsEx2(bool all, int n, std::string_view searchval,
                         std::string_view exclusive) const;
  std::string DetailsEx(bool all, int n) const { return DetailsEx2(all, n, "", ""); }

  std::int32_t ChannelSize() const;
  // Functions posted and not yet taken out of their group's queue.
  std::int32_t TaskCnt() const { return taskcnt_.load(); }
  std::int32_t PushFailCnt() const { return pushfailcnt_.load(); }
  // Group objects alive, in the table or held by a running drain.
  std::int32_t ChannelObjCnt() const { return channel_obj_cnt_.load(); }
  bool IsTerminated() const { return is_terminated_.load(); }

 private:
  bool Accepting() const PEX_REQUIRES_SHARED(channel_lk_) {
    return started_.load() && !is_terminated_.load();
  }
  void DispatchLoop();
  void Dispatch(const GroupRef& group);
  void RunGroupJob(const GroupRef& group, TaskWorker& worker);
  void DoIdle();
  void Cleanup(double seconds);

  Clock& clock_;
  std::atomic<std::int32_t> channel_obj_cnt_{0};  // before the table: groups count down into it
  std::atomic<bool> is_terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<std::int32_t> taskcnt_{0};
  std::atomic<std::int32_t> pushfailcnt_{0};
  std::atomic<std::int32_t> worker_num_{0};
  std::atomic<std::int32_t> config_min_work_num_{10};
  std::atomic<std::int32_t> config_max_work_num_{128};
  std::atomic<std::int32_t> channel_max_queue_size_{4096};
  const double free_channel_timeout_secs_ = 120.0;
  std::optional<MonoTime> last_free_channel_t_;  // dispatcher thread only
  std::int32_t notice_capacity_ = 0;             // set by Start

  Mutex runlk_;  // Start and Stop one at a time
  mutable SharedMutex channel_lk_;
  std::unordered_map<Value, GroupRef> channel_map_ PEX_GUARDED_BY(channel_lk_);
  mutable Mutex msg_mu_;
  std::string latestcleanupmsg_ PEX_GUARDED_BY(msg_mu_);

  // Notices: each group is queued at most once at a time (its scheduled flag), so the queue
  // needs no bound beyond the number of groups. A null notice ends the dispatcher. Made by
  // Start before posts are let in (started_), read without a lock afterwards.
  std::unique_ptr<BlockingQueue<GroupRef>> post_task_chan_;
  std::unique_ptr<TaskPool> task_pool_;
  std::jthread dispatcher_;

  // Stop waits here until every accepted function has run.
  Mutex drain_mu_;
  std::condition_variable drain_cv_;
};

std::unique_ptr<GroupTask> NewGroupTask(Clock& clock = SystemClock());

// The process's executor, made and started on first use with 21 fixed and up to 128
// workers and 8192 queued functions per group; never destroyed. Panics
// "DefaultWorkers创建失败!!!" when it cannot be made.
GroupTask& DefaultGroupTask();

}  // namespace ostrel::gotask::grouptask
