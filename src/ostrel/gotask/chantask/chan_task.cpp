// Channel tasks: a push that finds no drain running posts one to the pool; the drain runs
// the queue dry and lets go. The hub hands tasks out by name and stops the last one released.
#include "ostrel/gotask/chantask/chan_task.h"

#include <utility>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic_record.h"

namespace ostrel::gotask::chantask {
namespace {

// The task whose function this thread is running: Stop called from there would wait for
// itself.
thread_local const ChanTask* chan_task_running_here = nullptr;

}  // namespace

ChanTask::ChanTask(std::size_t size, Duration timeout, TaskPool& pool, Clock& clock)
    : pool_(pool), clock_(clock), timeout_(timeout), capacity_(size < 1 ? 1 : size) {}

ChanTask::~ChanTask() {
  Stop();
}

Error ChanTask::PushTask(ChanTaskFunc fn, Args args) {
  std::unique_lock lock(mu_);
  bool room = clock_.WaitUntil(not_full_, lock, clock_.Mono() + timeout_,
                               [this] { return terminated_ || task_chan_.size() < capacity_; });
  if (terminated_) return NewError("ChanTask->PushTask stopped");
  if (!room) {
    pushfailcnt_++;
    return NewError("ChanTask->PushTask timeout");
  }
  task_chan_.push_back({std::move(fn), std::move(args)});
  pushcnt_++;
  if (running_) return nullptr;
  running_ = true;
  lock.unlock();
  // The drain holds the task when it is shared, so a function that lets go of the last
  // reference cannot destroy it under the drain. Only a closed pool refuses; the queue must
  // not be left without a drain then.
  if (!pool_.PostTask(
          [this, self = weak_from_this().lock()](TaskWorker&, const Args&) { Drain(); })) {
    Drain();
  }
  return nullptr;
}

void ChanTask::Drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (task_chan_.empty()) {
      running_ = false;
      // Notified under the lock: once Stop sees the drain gone it may destroy the task.
      drained_.notify_all();
      return;
    }
    ChanTaskItem item = std::move(task_chan_.front());
    task_chan_.pop_front();
    popcnt_++;
    not_full_.notify_one();
    lock.unlock();
    const ChanTask* outer = std::exchange(chan_task_running_here, this);
    if (item.fn) CatchPanic([&] { item.fn(item.args); });
    chan_task_running_here = outer;
    item = {};
    lock.lock();
  }
}

void ChanTask::Stop() {
  if (chan_task_running_here == this) {
    LogPrintf(
        "ChanTask.Stop called by one of its own functions: refused, it would wait for "
        "itself");
    return;
  }
  std::unique_lock lock(mu_);
  terminated_ = true;
  not_full_.notify_all();
  drained_.wait(lock, [this] { return !running_; });
}

bool ChanTask::IsTerminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

std::string ChanTask::StatusString() const {
  std::int32_t push = pushcnt_.load();
  std::int32_t pop = popcnt_.load();
  return Sprintf("%d-%d=%d, fail:%d", push, pop, push - pop, pushfailcnt_.load());
}

ChanTaskHub::ChanTaskHub(TaskPool& pool, Clock& clock) : pool_(pool), clock_(clock) {}

std::pair<ChanTaskRef, std::int32_t> ChanTaskHub::CheckGetChanTask(std::string_view name,
                                                                   int size) {
  {
    std::shared_lock lock(lk_);
    auto it = lst_.find(name);
    if (it != lst_.end()) return {it->second, ++it->second->refcnt_};
  }
  std::unique_lock lock(lk_);
  auto it = lst_.find(name);
  if (it == lst_.end()) {
    auto task = std::make_shared<ChanTask>(size < 1 ? 1 : static_cast<std::size_t>(size),
                                           std::chrono::seconds(1), pool_, clock_);
    it = lst_.emplace(std::string(name), std::move(task)).first;
  }
  return {it->second, ++it->second->refcnt_};
}

bool ChanTaskHub::ReleaseChanTask(std::string_view name) {
  ChanTaskRef task;
  {
    std::shared_lock lock(lk_);
    auto it = lst_.find(name);
    if (it == lst_.end()) return false;
    task = it->second;
    if (--task->refcnt_ != 0) return false;
  }
  {
    std::unique_lock lock(lk_);
    auto it = lst_.find(name);
    if (it == lst_.end() || it->second != task || task->refcnt_.load() != 0) return false;
    lst_.erase(it);
  }
  // Stopped outside the lock: the hub stays usable while the queue drains.
  task->Stop();
  return true;
}

std::string ChanTaskHub::StatusDetails(int all) const {
  std::vector<std::pair<std::string, ChanTaskRef>> picked;
  {
    std::shared_lock lock(lk_);
    for (const auto& [name, task] : lst_) {
      if (all == 1 || task->Remain() > 0) picked.emplace_back(name, task);
    }
  }
  std::string s;
  for (const auto& [name, task] : picked) {
    if (!s.empty()) s += '\n';
    std::int32_t push = task->PushCnt();
    std::int32_t pop = task->PopCnt();
    s += Sprintf("%s(%d) %d-%d=%d", name, task->RefCnt(), push, pop, push - pop);
  }
  return s;
}

TaskPool& ChanTaskPool() {
  static TaskPool* pool = [] {
    TaskPoolOptions options;
    options.post_timeout.reset();  // a task's drain is never refused for lack of room
    auto* p = new TaskPool(1024, options);
    p->SetWorkMin(4);
    p->RunMinWorkers();
    return p;
  }();
  return *pool;
}

ChanTaskHub& DefaultChanTaskHub() {
  static ChanTaskHub* hub = new ChanTaskHub(ChanTaskPool());
  return *hub;
}

}  // namespace ostrel::gotask::chantask
