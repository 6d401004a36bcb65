// ChanTask: a named, bounded serial queue of functions. Its drain runs on a shared worker
// pool while it has work, so many tasks need no thread each; ChanTaskHub counts users by name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/gotask/task_pool.h"
#include "ostrel/value.h"

namespace ostrel::gotask::chantask {

using ChanTaskFunc = std::function<void(const Args&)>;

class ChanTask : public std::enable_shared_from_this<ChanTask> {
 public:
  // size: room in the queue (at least 1); timeout: how long a push waits for room.
  ChanTask(std::size_t size, Duration timeout, TaskPool& pool, Clock& clock = SystemClock());
  ChanTask(const ChanTask&) = delete;
  ChanTask& operator=(const ChanTask&) = delete;
  // Stops the task.
  ~ChanTask();

  // Queues fn(args), waiting at most the time-out for room. Functions run one at a time in
  // push order. Errors: "ChanTask->PushTask timeout" (counted as a failure) and
  // "ChanTask->PushTask stopped" once Stop has begun.
  Error PushTask(ChanTaskFunc fn, Args args = {});
  // Refuses further pushes and returns once everything queued before has run. Called by one
  // of this task's own functions it would wait for itself: it logs the refusal and returns
  // without stopping anything.
  void Stop();

  std::int32_t Remain() const { return pushcnt_.load() - popcnt_.load(); }
  bool IsTerminated() const;
  // "%d-%d=%d, fail:%d": pushed, popped, their difference, failed pushes.
  std::string StatusString() const;

  std::int32_t RefCnt() const { return refcnt_.load(); }
  std::int32_t PushCnt() const { return pushcnt_.load(); }
  std::int32_t PopCnt() const { return popcnt_.load(); }
  std::int32_t PushFailCnt() const { return pushfailcnt_.load(); }

 private:
  friend class ChanTaskHub;

  struct ChanTaskItem {
    ChanTaskFunc fn;
    Args args;
  };

  void Drain();

  TaskPool& pool_;
  Clock& clock_;
  const Duration timeout_;
  const std::size_t capacity_;
  std::atomic<std::int32_t> refcnt_{0};
  std::atomic<std::int32_t> pushcnt_{0};
  std::atomic<std::int32_t> popcnt_{0};
  std::atomic<std::int32_t> pushfailcnt_{0};

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  std::deque<ChanTaskItem> task_chan_;
  bool running_ = false;  // a drain is posted or running
  bool terminated_ = false;
};

using ChanTaskRef = std::shared_ptr<ChanTask>;

class ChanTaskHub {
 public:
  // Tasks drain on `pool`; pushes wait on `clock`.
  explicit ChanTaskHub(TaskPool& pool, Clock& clock = SystemClock());
  ChanTaskHub(const ChanTaskHub&) = delete;
  ChanTaskHub& operator=(const ChanTaskHub&) = delete;

  // The task of that name with one more user, and its user count afterwards; a new name
  // makes a task with room for `size` functions and a push time-out of 1 s.
  std::pair<ChanTaskRef, std::int32_t> CheckGetChanTask(std::string_view name, int size);
  // Gives back one use; the last one removes the task and stops it (outside the hub's
  // lock), returning true once what was queued has run.
  bool ReleaseChanTask(std::string_view name);
  // "%s(%d) %d-%d=%d" per task (name, users, pushed, popped, waiting), by name, joined by
  // "\n": the tasks with waiting functions, or all when `all` is 1.
  std::string StatusDetails(int all) const;

 private:
  TaskPool& pool_;
  Clock& clock_;
  mutable std::shared_mutex lk_;
  std::map<std::string, ChanTaskRef, std::less<>> lst_;
};

// The process's hub and the pool its tasks drain on; never destroyed.
ChanTaskHub& DefaultChanTaskHub();
TaskPool& ChanTaskPool();

}  // namespace ostrel::gotask::chantask
