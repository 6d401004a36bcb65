// One group of the group task executor: its queue of posted functions, the flag that says a
// drain is scheduled, its counters and times, and its short status texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/sync_queue.h"
#include "ostrel/value.h"

namespace ostrel::gotask::grouptask {

using TaskFunc = Closure;

class GroupTask;

class GroupTaskChannel {
 public:
  // live: the executor's count of group objects, raised here and lowered by the destructor.
  GroupTaskChannel(Value id, std::int32_t max_queue_size, Clock& clock,
                   std::atomic<std::int32_t>& live);
  GroupTaskChannel(const GroupTaskChannel&) = delete;
  GroupTaskChannel& operator=(const GroupTaskChannel&) = delete;
  ~GroupTaskChannel();

  const Value& ID() const { return id_; }
  // The id as status texts show it, at most 64 characters.
  std::string IDText() const;
  // {"id":"...","current-work-n":"1/1","remain":0,"push-err-n":0}
  std::string String() const;
  // The group's status block, lines ended by "\n".
  std::string StatusString() const;
  // How long the running drain has run; 0 when none runs.
  Duration GetBusyDuration() const;
  // Busy for more than 10 s.
  bool IsAbnormal() const;

  std::int32_t QueueSize() const { return queue_size_.load(); }
  std::int32_t PushErrN() const { return push_err_n_.load(); }
  std::int32_t BusyCnt() const { return busy_cnt_.load(); }
  bool HasPushFailTask() const { return has_push_fail_task_.load(); }

 private:
  friend class GroupTask;

  // Queues fn unless the queue holds its limit. notify is set when this push scheduled the
  // drain, so the caller must hand the group to the dispatcher.
  Error Push(TaskFunc&& fn, bool& notify);
  std::optional<TaskFunc> Pop();
  // A drain job starts or ends its work on the group.
  void BeginWork();
  void EndWork();
  void BeginExec(std::uint64_t goid);
  // After the last pop: gives up the drain unless records arrived meanwhile, in which case
  // the caller keeps draining (true).
  bool ReclaimDrain();
  // Empty, not scheduled, no job, and idle for more than `seconds`.
  bool CheckTryCleanup(double seconds) const;

  Clock& clock_;
  std::atomic<std::int32_t>& live_;
  const Value id_;
  const std::int32_t max_queue_size_;
  SyncQueueT<TaskFunc> data_queue_;
  std::atomic<std::int32_t> queue_size_{0};
  std::atomic<std::int32_t> push_err_n_{0};
  std::atomic<std::int32_t> busy_cnt_{0};
  std::atomic<bool> has_push_fail_task_{false};
  // 1 from the push that found it 0 (and so queued a notice) until the drain that empties
  // the queue gives it up: at most one notice or drain per group at any time.
  std::atomic<int> scheduled_{0};

  mutable Mutex mu_;
  std::int32_t current_work_cnt_ PEX_GUARDED_BY(mu_) = 0;
  std::uint64_t last_goid_ PEX_GUARDED_BY(mu_) = 0;
  Time last_activity_ PEX_GUARDED_BY(mu_);
  MonoTime last_activity_mono_ PEX_GUARDED_BY(mu_);
  Time last_exec_start_ PEX_GUARDED_BY(mu_);
  MonoTime last_exec_start_mono_ PEX_GUARDED_BY(mu_);
};

using GroupRef = std::shared_ptr<GroupTaskChannel>;

}  // namespace ostrel::gotask::grouptask
