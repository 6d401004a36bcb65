// ChanTask: a named, bounded serial queue of functions (a SerialQueue, the core of serial
// executors) drained on a shared worker pool while it has work, so many tasks need no thread
// each; ChanTaskHub counts users by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/gotask/task_pool.h"
#include "ostrel/mutex.h"
#include "ostrel/serial_queue.h"
#include "ostrel/value.h"

namespace ostrel::gotask::chantask {

using ChanTaskFunc = std::function<void(const Args&)>;

class ChanTask final : public Executor {
 public:
  // size: room in the queue (at least 1); timeout: how long a push waits for room.
  ChanTask(std::size_t size, Duration timeout, Executor& pool, Clock& clock = SystemClock());
  ChanTask(const ChanTask&) = delete;
  ChanTask& operator=(const ChanTask&) = delete;
  // Stops the task.
  ~ChanTask() override;

  // Queues fn(args), waiting at most the time-out for room. Functions run one at a time in
  // push order. Errors: "ChanTask->PushTask timeout" (counted as a failure) and
  // "ChanTask->PushTask stopped" once Stop has begun.
  Error PushTask(ChanTaskFunc fn, Args args = {});
  // The executor form of PushTask (the same waits, texts and counts); an empty function is
  // refused with ErrEmptyClosure.
  Error Post(Closure fn) override;
  // Refuses further pushes and returns once everything queued before has run. Called by one
  // of this task's own functions it would wait for itself: it logs the refusal and returns
  // without stopping anything.
  void Stop();

  std::int32_t Remain() const { return PushCnt() - PopCnt(); }
  bool IsTerminated() const;
  // "%d-%d=%d, fail:%d": pushed, popped, their difference, failed pushes.
  std::string StatusString() const;

  std::int32_t RefCnt() const { return refcnt_.load(); }
  std::int32_t PushCnt() const { return static_cast<std::int32_t>(queue_->Pushed()); }
  std::int32_t PopCnt() const { return static_cast<std::int32_t>(queue_->Popped()); }
  std::int32_t PushFailCnt() const { return pushfailcnt_.load(); }

 private:
  friend class ChanTaskHub;

  Clock& clock_;
  const Duration timeout_;
  std::atomic<std::int32_t> refcnt_{0};
  std::atomic<std::int32_t> pushfailcnt_{0};
  // Shared with its drain, so a function that lets go of the last reference to the task
  // cannot destroy the queue under the drain.
  const std::shared_ptr<SerialQueue> queue_;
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
  mutable SharedMutex lk_;
  std::map<std::string, ChanTaskRef, std::less<>> lst_ PEX_GUARDED_BY(lk_);
};

// The process's hub and the pool its tasks drain on; never destroyed.
ChanTaskHub& DefaultChanTaskHub();
TaskPool& ChanTaskPool();

}  // namespace ostrel::gotask::chantask
