// TaskPool: procedures posted with argument lists run on worker threads that grow while all
// are busy and shrink again when many are idle; a bounded item queue sits in between. It is
// also an Executor: Post queues a function as one item.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/blocking_queue.h"
#include "ostrel/clock.h"
#include "ostrel/executor.h"
#include "ostrel/go.h"
#include "ostrel/mutex.h"
#include "ostrel/ticker.h"
#include "ostrel/value.h"
#include "ostrel/wait_group.h"

namespace ostrel::gotask {

class TaskPool;

// The worker that runs a procedure.
class TaskWorker {
 public:
  TaskWorker(TaskPool& owner, bool fixed) : owner_(owner), fixed_(fixed) {}
  // The worker thread's number (GetCurrentGoRoutineID).
  std::uint64_t GoID() const { return goid_; }
  TaskPool& Owner() const { return owner_; }
  bool Fixed() const { return fixed_; }

 private:
  friend class TaskPool;
  TaskPool& owner_;
  bool fixed_;
  std::uint64_t goid_ = 0;
};

using RunableProc = std::function<void(TaskWorker&, const Args&)>;

// Marks the calling worker of a pool with grow_after_stall as waiting on something outside
// the pool (a client, a socket) for its scope, so that the pool does not count it as one
// that will soon take the next item. On other threads it does nothing.
class BlockingScope {
 public:
  BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
  ~BlockingScope();

 private:
  TaskPool* pool_ = nullptr;
};

struct TaskPoolOptions {
  // How long PostTask waits for room in the item queue; none: as long as it takes.
  std::optional<Duration> post_timeout = std::chrono::seconds(1);
  // The panic catching around each worker thread; a panic it catches ends that worker.
  JobGuard guard = &CatchPanicGuard;
  Clock* clock = &SystemClock();
  // Also start an on-demand worker when every worker already has an item (queued or
  // running), not only when every worker is busy: work that blocks must not wait behind
  // blocked workers.
  bool grow_while_items_wait = false;
  // In place of both rules above, for work that mostly runs quickly: items that find no
  // worker free wait for the fixed workers, which run them in batches, and an on-demand
  // worker starts only when fewer workers than the fixed count are left that are not
  // waiting in a BlockingScope, or when the pool has made no progress (no worker took an
  // item) for this long while items wait (work that blocks without saying so). Checked at
  // each post, at each BlockingScope and, while items wait, by a watchdog thread.
  std::optional<Duration> grow_after_stall;
};

class TaskPool final : public Executor {
 public:
  // cache: the item queue holds 4 × cache items (cache ≤ 0 means 1024).
  explicit TaskPool(std::int64_t cache, TaskPoolOptions options = {});
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Closes the pool.
  ~TaskPool() override;

  // Worker bounds (8 and 1024 for a new pool); set them before RunMinWorkers.
  std::int32_t WorkMin() const { return work_min_.load(); }
  std::int32_t WorkMax() const { return work_max_.load(); }
  void SetWorkMin(std::int32_t n) { work_min_.store(n); }
  void SetWorkMax(std::int32_t n) { work_max_.store(n); }

  // Starts fixed workers for every count from the live count up to and including WorkMin
  // (WorkMin + 1 on a fresh pool), never beyond WorkMax.
  void RunMinWorkers();

  // Queues one call of proc; false when the pool is closed, proc is empty, or the queue
  // stayed full for the post time-out. Starts an on-demand worker when every live one is busy.
  bool PostTask(RunableProc proc, Args args = {});
  // The same for a function: ErrExecutorStopped once closed, ErrExecutorFull when the queue
  // stayed full for the post time-out.
  Error Post(Closure fn) override;
  // Post without waiting for room, for threads that must not block: refused at once when the
  // queue is full, and then fn stays with the caller.
  Error TryPost(Closure& fn);

  // Ends every worker (and the watchdog) and waits for them; items still queued are dropped.
  // A procedure must not close its own pool.
  void Close();
  // Close that waits for the workers up to `limit` only; true when they all ended.
  bool CloseFor(std::chrono::steady_clock::duration limit);

  // "busy/n/min/max:%d/%d/%d/%d, chan:%d/%d, terminated:%d"
  std::string Status() const;
  std::int64_t GetTaskNum() const { return static_cast<std::int64_t>(queue_.Size()); }
  std::int32_t WorkNum() const { return work_n_.load(); }
  std::int32_t BusyCnt() const { return busy_cnt_.load(); }
  bool IsTerminated() const { return terminated_.load(); }
  std::int64_t TaskPush() const { return task_push_.load(); }
  std::int64_t TaskPop() const { return task_pop_.load(); }

 private:
  // An item is one function; an empty one is a stop item.
  using Item = Closure;

  // Starts an on-demand worker when the posted item would find none free.
  void CheckRunWorker();
  friend class BlockingScope;
  // For grow_after_stall: items wait and too few workers are left to take them soon.
  bool Starved() const;
  // For grow_after_stall: items wait and no worker has taken one for that long.
  bool Stalled() const;
  void NoteProgress() { progress_ns_.store(clock_.Mono().time_since_epoch().count()); }
  void Watch();
  // Waits up to the post time-out for room unless `wait` is false; the item is taken only
  // when it was queued.
  bool QueueItem(Item& item, bool wait);
  bool StartWorker(bool fixed);
  void RunWorker(bool fixed);
  void InnerRunFixed();
  // `released`: the worker ended through CheckRelease, which took it off the count.
  void InnerRun(bool& released);
  // False when the worker must end.
  bool HandleItem(Item& item);
  // Whether more than WorkMin workers are idle: the on-demand worker that took the tick
  // then ends itself, so releases never pile up beyond one per tick. It leaves the count
  // first and stays after all when that leaves an item without a worker.
  bool CheckRelease();
  void RetireThread();
  void JoinFinishedThreads();
  // Close's waits: as long as it takes without a deadline.
  bool CloseUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

  const TaskPoolOptions options_;
  Clock& clock_;
  std::atomic<std::int64_t> task_push_{0};
  std::atomic<std::int64_t> task_pop_{0};
  std::atomic<std::int32_t> work_n_{0};
  std::atomic<std::int32_t> work_min_{8};
  std::atomic<std::int32_t> work_max_{1024};
  std::atomic<std::int32_t> busy_cnt_{0};
  // Items queued or running (stop items aside), for grow_while_items_wait.
  std::atomic<std::int64_t> outstanding_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<std::int64_t> progress_ns_{0};
  std::atomic<std::int32_t> blocked_{0};
  Ticker check_tick_;
  WaitGroup close_w_;
  BlockingQueue<Item> queue_;

  // Live worker threads by id. A worker that ends while the pool runs detaches its thread;
  // one that ends once it is closed moves its handle to finished_, joined by Close.
  Mutex threads_mu_;
  std::unordered_map<std::thread::id, std::thread> threads_ PEX_GUARDED_BY(threads_mu_);
  std::vector<std::thread> finished_ PEX_GUARDED_BY(threads_mu_);

  // The watchdog of grow_after_stall sleeps while no item waits for a worker.
  Mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::atomic<bool> watch_idle_{false};
  std::thread watchdog_ PEX_GUARDED_BY(threads_mu_);
};

// A pool with a cache of n (1024 when n ≤ 0): a queue of 4 × n items, WorkMin 8, WorkMax
// 1024, no worker yet.
std::unique_ptr<TaskPool> NewTaskPool(std::int64_t n, TaskPoolOptions options = {});

// Closes every pool of the process that is still open, the ones that live as long as the
// process included, and waits up to `limit` in all for their workers; true when they all
// ended. For the end of a program (the test programs): no worker then runs while it exits.
bool CloseAllTaskPools(std::chrono::steady_clock::duration limit);

}  // namespace ostrel::gotask
