// Channel tasks: bounded serial queues with the channel texts and counts. The hub hands tasks
// out by name and stops the last one released.
#include "ostrel/gotask/chantask/chan_task.h"

#include <utility>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/log_shim.h"

namespace ostrel::gotask::chantask {

ChanTask::ChanTask(std::size_t size, Duration timeout, Executor& pool, Clock& clock)
    : clock_(clock),
      timeout_(timeout),
      queue_(SerialQueue::Make(pool, size < 1 ? 1 : size, clock, &CatchPanicGuard)) {}

ChanTask::~ChanTask() {
  // Destroyed by one of its own functions: what is queued still runs on the drain.
  if (queue_->RunningHere()) {
    queue_->Close();
  } else {
    queue_->Stop();
  }
}

Error ChanTask::Post(Closure fn) {
  if (!fn) return ErrEmptyClosure();
  switch (queue_->Push(std::move(fn), clock_.Mono() + timeout_)) {
    case SerialQueue::PushResult::kQueued:
      return nullptr;
    case SerialQueue::PushResult::kFull:
      pushfailcnt_++;
      return NewError("ChanTask->PushTask timeout");
    case SerialQueue::PushResult::kStopped:
      break;
  }
  return NewError("ChanTask->PushTask stopped");
}

Error ChanTask::PushTask(ChanTaskFunc fn, Args args) {
  return Post([fn = std::move(fn), args = std::move(args)] {
    if (fn) fn(args);
  });
}

void ChanTask::Stop() {
  if (!queue_->Stop()) {
    LogPrintf(
        "ChanTask.Stop called by one of its own functions: refused, it would wait for "
        "itself");
  }
}

bool ChanTask::IsTerminated() const {
  return queue_->Stopped();
}

std::string ChanTask::StatusString() const {
  std::int32_t push = PushCnt();
  std::int32_t pop = PopCnt();
  return Sprintf("%d-%d=%d, fail:%d", push, pop, push - pop, pushfailcnt_.load());
}

ChanTaskHub::ChanTaskHub(TaskPool& pool, Clock& clock) : pool_(pool), clock_(clock) {}

std::pair<ChanTaskRef, std::int32_t> ChanTaskHub::CheckGetChanTask(std::string_view name,
                                                                   int size) {
  {
    ReaderLock lock(lk_);
    auto it = lst_.find(name);
    if (it != lst_.end()) return {it->second, ++it->second->refcnt_};
  }
  WriterLock lock(lk_);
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
    ReaderLock lock(lk_);
    auto it = lst_.find(name);
    if (it == lst_.end()) return false;
    task = it->second;
    if (--task->refcnt_ != 0) return false;
  }
  {
    WriterLock lock(lk_);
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
    ReaderLock lock(lk_);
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
