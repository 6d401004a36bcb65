// The elastic worker pool: fixed workers wait for items as long as it takes, on-demand
// workers also watch the shared one-second tick and end when many workers are idle.
#include "ostrel/gotask/task_pool.h"

#include <system_error>
#include <unordered_set>

#include "ostrel/format.h"

namespace ostrel::gotask {
namespace {

std::int64_t TaskPoolCacheSize(std::int64_t n) {
  return n <= 0 ? 1024 : n;
}

// The worker running on this thread, for procedures queued as functions.
thread_local TaskWorker* task_pool_current_worker = nullptr;

// Every pool of the process, for CloseAllTaskPools.
struct PoolRegistry {
  Mutex mu;
  std::unordered_set<TaskPool*> pools PEX_GUARDED_BY(mu);
};

PoolRegistry& Pools() {
  static auto* registry = new PoolRegistry();
  return *registry;
}

}  // namespace

BlockingScope::BlockingScope() {
  TaskWorker* worker = task_pool_current_worker;
  if (worker == nullptr || !worker->Owner().options_.grow_after_stall) return;
  pool_ = &worker->Owner();
  pool_->blocked_++;
  if (pool_->Starved()) pool_->StartWorker(false);
}

BlockingScope::~BlockingScope() {
  if (pool_ != nullptr) pool_->blocked_--;
}

TaskPool::TaskPool(std::int64_t cache, TaskPoolOptions options)
    : options_(options),
      clock_(*options.clock),
      check_tick_(std::chrono::seconds(1), clock_),
      queue_(static_cast<std::size_t>(4 * TaskPoolCacheSize(cache)), clock_) {
  PoolRegistry& registry = Pools();
  MutexLock lock(registry.mu);
  registry.pools.insert(this);
}

TaskPool::~TaskPool() {
  Close();
  PoolRegistry& registry = Pools();
  MutexLock lock(registry.mu);
  registry.pools.erase(this);
}

std::unique_ptr<TaskPool> NewTaskPool(std::int64_t n, TaskPoolOptions options) {
  return std::make_unique<TaskPool>(n, options);
}

void TaskPool::RunMinWorkers() {
  if (options_.grow_after_stall && !terminated_.load()) {
    MutexLock lock(threads_mu_);
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { Watch(); });
  }
  for (std::int32_t i = work_n_.load(); i <= work_min_.load(); i++) {
    if (terminated_.load() || !StartWorker(true)) return;
  }
}

bool TaskPool::StartWorker(bool fixed) {
  // Counted before the thread starts, so concurrent posters never overshoot WorkMax.
  std::int32_t n = work_n_.load();
  do {
    if (n >= work_max_.load()) return false;
  } while (!work_n_.compare_exchange_weak(n, n + 1));
  close_w_.Add(1);

  std::vector<std::thread> finished;
  {
    MutexLock lock(threads_mu_);
    finished.swap(finished_);
    try {
      std::thread t([this, fixed] { RunWorker(fixed); });
      std::thread::id id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error&) {
      work_n_--;
      close_w_.Done();
      return false;
    }
  }
  for (auto& t : finished)
    t.join();
  return true;
}

void TaskPool::RunWorker(bool fixed) {
  TaskWorker worker(*this, fixed);
  worker.goid_ = GetCurrentGoRoutineID();
  task_pool_current_worker = &worker;
  bool released = false;
  options_.guard([&] {
    if (fixed) {
      InnerRunFixed();
    } else {
      InnerRun(released);
    }
  });
  // The handle goes first: once close_w_ reaches zero the pool may be gone.
  RetireThread();
  if (!released) work_n_--;
  close_w_.Done();
}

void TaskPool::RetireThread() {
  MutexLock lock(threads_mu_);
  auto it = threads_.find(std::this_thread::get_id());
  if (it == threads_.end()) return;
  // A worker leaving a running pool (fewer are needed) lets its thread end on its own: the
  // pool may live as long as the process, with nobody left to join it. Once the pool
  // closes, Close joins the rest.
  if (terminated_.load()) {
    finished_.push_back(std::move(it->second));
  } else {
    it->second.detach();
  }
  threads_.erase(it);
}

void TaskPool::InnerRunFixed() {
  for (;;) {
    std::optional<Item> item = queue_.Pop();
    if (!item || !HandleItem(*item)) return;
  }
}

void TaskPool::InnerRun(bool& released) {
  for (;;) {
    std::optional<Item> item = queue_.PopUntil(check_tick_.NextTick());
    if (item) {
      if (!HandleItem(*item)) return;
      continue;
    }
    if (queue_.Closed()) return;
    // Every waiting on-demand worker wakes at the tick; only one takes it.
    if (check_tick_.TryTick() && CheckRelease()) {
      released = true;
      return;
    }
  }
}

bool TaskPool::HandleItem(Item& item) {
  task_pop_++;
  if (!item) return false;
  if (options_.grow_after_stall) NoteProgress();
  struct Done {
    std::atomic<std::int64_t>& n;
    ~Done() { n--; }
  } done{outstanding_};
  if (terminated_.load()) return true;
  busy_cnt_++;
  struct BusyDone {
    std::atomic<std::int32_t>& n;
    ~BusyDone() { n--; }
  } busy_done{busy_cnt_};
  item();
  item = nullptr;  // its captures go while the worker counts as busy
  return true;
}

bool TaskPool::CheckRelease() {
  std::int32_t n = work_n_.load();
  std::int32_t min = work_min_.load();
  if (n < min || n - busy_cnt_.load() <= min) return false;
  // A post counts its item before it reads the worker count, and this worker leaves the
  // count before it reads the items: one of the two sees the other, so an item posted
  // meanwhile never waits for a worker that is leaving.
  work_n_--;
  if (outstanding_.load() > work_n_.load()) {
    work_n_++;
    return false;
  }
  return true;
}

void TaskPool::CheckRunWorker() {
  std::int32_t n = work_n_.load();
  if (options_.grow_after_stall) {
    if (outstanding_.load() <= n) return NoteProgress();
    if (Starved() || Stalled()) StartWorker(false);
    // The watchdog looks again while the item waits.
    if (watch_idle_.load()) {
      MutexLock lock(watch_mu_);
      watch_cv_.notify_one();
    }
    return;
  }
  if (n >= work_max_.load()) return;
  // The item being posted is counted already (from the moment it is queued until it has
  // run, so a worker that has just taken an item never looks idle): posts racing each other
  // each see the others' items.
  if (busy_cnt_.load() == n || (options_.grow_while_items_wait && outstanding_.load() > n)) {
    StartWorker(false);
  }
}

bool TaskPool::Starved() const {
  std::int32_t n = work_n_.load();
  return outstanding_.load() > n && n - blocked_.load() <= work_min_.load();
}

bool TaskPool::Stalled() const {
  if (outstanding_.load() <= work_n_.load()) return false;
  auto idle = clock_.Mono().time_since_epoch() - Duration(progress_ns_.load());
  return idle >= *options_.grow_after_stall;
}

void TaskPool::Watch() {
  const Duration stall = *options_.grow_after_stall;
  MonoTime earliest{};
  MutexLock lock(watch_mu_);
  while (!terminated_.load()) {
    watch_idle_ = true;
    watch_cv_.wait(lock.Native(),
                   [this] { return terminated_.load() || outstanding_.load() > work_n_.load(); });
    watch_idle_ = false;
    // Stalled from the last progress on, but looked at no more than once per stall time.
    MonoTime deadline = std::max(MonoTime(Duration(progress_ns_.load())) + stall, earliest);
    clock_.WaitUntil(watch_cv_, lock.Native(), deadline, [this] { return terminated_.load(); });
    if (!terminated_.load() && (Starved() || Stalled())) StartWorker(false);
    earliest = clock_.Mono() + stall;
  }
}

bool TaskPool::QueueItem(Item& item, bool wait) {
  outstanding_++;
  CheckRunWorker();
  bool queued = !wait                   ? queue_.TryPush(std::move(item))
                : options_.post_timeout ? queue_.PushFor(std::move(item), *options_.post_timeout)
                                        : queue_.Push(std::move(item));
  if (queued) {
    task_push_++;
  } else {
    outstanding_--;
  }
  return queued;
}

bool TaskPool::PostTask(RunableProc proc, Args args) {
  if (terminated_.load() || !proc) return false;
  Item item(
      [proc = std::move(proc), args = std::move(args)] { proc(*task_pool_current_worker, args); });
  return QueueItem(item, true);
}

Error TaskPool::Post(Closure fn) {
  if (!fn) return ErrEmptyClosure();
  if (terminated_.load()) return ErrExecutorStopped();
  if (QueueItem(fn, !IsNoWaitThread())) return nullptr;
  return queue_.Closed() ? ErrExecutorStopped() : ErrExecutorFull();
}

Error TaskPool::TryPost(Closure& fn) {
  if (!fn) return ErrEmptyClosure();
  if (terminated_.load()) return ErrExecutorStopped();
  if (QueueItem(fn, false)) return nullptr;
  return queue_.Closed() ? ErrExecutorStopped() : ErrExecutorFull();
}

void TaskPool::Close() {
  (void)CloseUntil(std::nullopt);  // without a deadline it always ends with the workers
}

bool TaskPool::CloseFor(std::chrono::steady_clock::duration limit) {
  return CloseUntil(std::chrono::steady_clock::now() + limit);
}

bool TaskPool::CloseUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!terminated_.exchange(true)) {
    std::int32_t n = work_n_.load();
    for (std::int32_t i = 0; i < n; i++) {
      if (queue_.TryPush(Item{})) task_push_++;
    }
    // Closing also ends workers that started after the count was read, and spares a wait
    // for room: workers drop the items they take from now on.
    queue_.Close();
    check_tick_.Stop();
    MutexLock lock(watch_mu_);
    watch_cv_.notify_all();
  }
  std::thread watchdog;
  {
    MutexLock lock(threads_mu_);
    watchdog.swap(watchdog_);
  }
  if (watchdog.joinable()) watchdog.join();
  if (!deadline) {
    close_w_.Wait();
  } else if (!close_w_.WaitFor(*deadline - std::chrono::steady_clock::now())) {
    return false;
  }
  JoinFinishedThreads();
  return true;
}

bool CloseAllTaskPools(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PoolRegistry& registry = Pools();
  // Held throughout: a pool destroyed meanwhile waits here, so none goes while it is closed.
  MutexLock lock(registry.mu);
  bool all = true;
  for (TaskPool* pool : registry.pools)
    all = pool->CloseFor(deadline - std::chrono::steady_clock::now()) && all;
  return all;
}

void TaskPool::JoinFinishedThreads() {
  std::vector<std::thread> finished;
  {
    MutexLock lock(threads_mu_);
    finished.swap(finished_);
  }
  for (auto& t : finished)
    t.join();
}

std::string TaskPool::Status() const {
  return Sprintf("busy/n/min/max:%d/%d/%d/%d, chan:%d/%d, terminated:%d", busy_cnt_.load(),
                 work_n_.load(), work_min_.load(), work_max_.load(), queue_.Size(),
                 queue_.Capacity(), terminated_.load() ? 1 : 0);
}

}  // namespace ostrel::gotask
