// MultiGroupTaskChannel: the queue of one group of the multi-group task executor, with the
// work slots that decide how many threads drain it at once, its limit, times and texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "goutils/utils/multi_group_task_rec.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/ring_buffer.h"
#include "ostrel/value.h"

namespace goutils::utils {

class MultiGroupTaskChannel {
 public:
  // live: the executor's count of group objects, raised here and lowered by the destructor.
  // work_max_cnt: the most work slots at once, 0 for no limit (a negative limit counts as 1).
  // A trace list of the last 20 slot changes is kept while DebugMode is 1 at this moment.
  MultiGroupTaskChannel(ostrel::Value id, std::int32_t max_queue_size, std::int32_t work_max_cnt,
                        ostrel::Clock& clock, std::atomic<std::int32_t>& live);
  MultiGroupTaskChannel(const MultiGroupTaskChannel&) = delete;
  MultiGroupTaskChannel& operator=(const MultiGroupTaskChannel&) = delete;
  ~MultiGroupTaskChannel();

  const ostrel::Value& ID() const { return id_; }

  // Queues the record unless the group is marked for removal ("队列[%v]被标记为不可用,请重新进行
  // 压入！") or holds its limit ("队列[%v]超过堆积数量[%d]！"); a refused record stays with the
  // caller.
  ostrel::Error Push(MultiGroupTaskRec& rec);
  // The same for a task that is only a function (not empty): it is queued as it is, a 64-byte
  // entry instead of a record. `stack` is the poster's call stack in DebugMode.
  ostrel::Error PushFunc(ostrel::Closure& fn, const std::string& stack);
  // The oldest task as a record (a function comes back as a record that calls it).
  std::optional<MultiGroupTaskRec> Pop();
  // Tasks taken under one lock, in posting order: `fns` holds one entry per task, an empty one
  // standing for the next record of `recs`.
  struct Batch {
    std::vector<ostrel::Closure> fns;
    std::vector<MultiGroupTaskRec> recs;
    void clear() {
      fns.clear();
      recs.clear();
    }
  };
  // Moves up to `max` tasks, oldest first, to the end of `out`; they still count in QueueSize
  // until the caller calls Taken for each as it runs it.
  std::size_t TakeBatch(Batch& out, std::size_t max);
  void Taken() { taken_.fetch_add(1, std::memory_order_relaxed); }
  // Whether a record sits in the queue itself (a push reserves its place in QueueSize first,
  // and a taken batch keeps its place until its records run).
  bool HasQueued() const;

  // Takes a work slot: false when the queue is empty or every slot is taken. Slots are taken
  // by compare-and-swap, so two racing takers never both fail while a slot is free.
  bool TryBeginWork();
  // Gives a slot back; the last one sets the time of last activity. Always true.
  bool EndWork();
  // Marks the group for removal when it is empty, holds no slot and was idle for more than
  // `seconds`; a marked group refuses pushes.
  bool TryMarkCleanup(double seconds);

  // A drain starts or ends its work on the group (the busy count of the status texts).
  void BeginExec(std::uint64_t goid);
  void EndExec() { task_current_busy_cnt_--; }

  void SetWorkMaxCnt(std::int32_t n) { work_max_cnt_.store(n < 0 ? 1 : n); }
  std::int32_t WorkMaxCnt() const { return work_max_cnt_.load(); }
  std::int32_t CurrentWorkCnt() const { return task_current_work_cnt_.load(); }
  std::int32_t BusyCnt() const { return task_current_busy_cnt_.load(); }
  // Records accepted and not yet taken to run. Taken is read first: pushes only add, so the
  // difference never goes below zero.
  std::int32_t QueueSize() const {
    const std::int64_t taken = taken_.load(std::memory_order_acquire);
    return static_cast<std::int32_t>(pushed_.load(std::memory_order_acquire) - taken);
  }
  std::int32_t MaxQueueSize() const { return max_queue_size_; }
  std::int32_t PushErrN() const { return push_err_n_.load(); }
  std::uint32_t PushCnt() const { return static_cast<std::uint32_t>(pushed_.load()); }
  bool HasPushFailTask() const { return has_push_fail_task_.load(); }

  // 0 when no drain runs, else the time since the last drain started.
  ostrel::Duration GetBusyDuration() const;
  // Busy for more than 10 s.
  bool IsAbnormal() const;
  // The id as status texts show it, at most 64 characters.
  std::string IDText() const;
  // {"id":"abc","current-work-n":0,"max-allow-work-n":1,"remain":0,"push-err-n":0}
  std::string String() const;
  // The group's status block, lines ended by "\n".
  std::string StatusString() const;
  // "work: %d/%d(max), task(remain/fail/total):%d/%d/%d, goid:%d(%d ms)"
  std::string SimpleStatus() const;

 private:
  void Trace(std::string_view entry);

  ostrel::Clock& clock_;
  std::atomic<std::int32_t>& live_;
  const ostrel::Value id_;
  const std::int32_t max_queue_size_;
  // One ring of a group's queue: it grows by doubling; once empty it keeps up to
  // kKeptRingSlots of room, and more while bursts fill a quarter of it.
  template <class T>
  struct Ring {
    ostrel::RingBuffer<T> items;
    std::size_t peak = 0;  // the most items since it was last empty
    ostrel::MonoTime last_big_peak;
  };
  static constexpr std::size_t kKeptRingSlots = 1024;
  template <class T>
  void AfterTake(Ring<T>& ring) PEX_REQUIRES(queue_mu_);
  template <class Entry>
  bool Append(Ring<Entry>& ring, Entry& entry) PEX_REQUIRES(queue_mu_);
  // Counts and records a push refused for the limit.
  ostrel::Error Refused(const std::string& stack);

  // The tasks in posting order, under their own lock: one entry per task in fns_, where an
  // empty function stands for the next record of recs_.
  mutable ostrel::Mutex queue_mu_;
  Ring<ostrel::Closure> fns_ PEX_GUARDED_BY(queue_mu_);
  Ring<MultiGroupTaskRec> recs_ PEX_GUARDED_BY(queue_mu_);
  std::atomic<std::int32_t> state_{0};
  // Accepted pushes (written under queue_mu_ only) and records taken to run.
  std::atomic<std::int64_t> pushed_{0};
  std::atomic<std::int64_t> taken_{0};
  std::atomic<std::int32_t> task_current_work_cnt_{0};
  std::atomic<std::int32_t> task_current_busy_cnt_{0};
  std::atomic<std::int32_t> work_max_cnt_{1};
  std::atomic<std::int32_t> push_err_n_{0};
  std::atomic<bool> has_push_fail_task_{false};
  const std::shared_ptr<SyncCycleList> entry_info_;

  mutable ostrel::Mutex mu_;
  std::uint64_t last_goroute_id_ PEX_GUARDED_BY(mu_) = 0;
  ostrel::Time last_activity_ PEX_GUARDED_BY(mu_);
  ostrel::MonoTime last_activity_mono_ PEX_GUARDED_BY(mu_);
  ostrel::Time last_exec_start_ PEX_GUARDED_BY(mu_);
  ostrel::MonoTime last_exec_start_mono_ PEX_GUARDED_BY(mu_);
  // Call stacks exist only while DebugMode is 1.
  std::string last_push_callstack_ PEX_GUARDED_BY(mu_);
  std::string last_push_fail_callstack_ PEX_GUARDED_BY(mu_);
};

using MultiGroupChannelRef = std::shared_ptr<MultiGroupTaskChannel>;

}  // namespace goutils::utils
