// The threads of the three work types: polling workers that grow through the patrol task
// (type 0), the scanner and its group threads (type 1), the dispatcher and its pool (type 2).
#include <system_error>

#include "goutils/utils/app_hooks.h"
#include "goutils/utils/multi_group_channel.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/task_pool.h"
#include "ostrel/blocking_queue.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/ticker.h"

namespace goutils::utils {

// Type 0: polling workers.

bool MultiGroupTask::CheckGrowWork() {
  ostrel::MutexLock lock(threads_mu_);
  if (!threads_started_ || stopping_.load()) return false;
  std::int32_t n = worker_num_.load();
  do {
    if (n >= MaxWorkers()) return false;
  } while (!worker_num_.compare_exchange_weak(n, n + 1));
  if (StartDetached([this] { DoWorker(); })) return true;
  worker_num_--;
  return false;
}

bool MultiGroupTask::StartDetached(std::function<void()> fn) {
  {
    ostrel::MutexLock lock(live_mu_);
    live_threads_++;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // its captures (a group) go while the executor surely exists
      ostrel::MutexLock lock(live_mu_);
      if (--live_threads_ == 0) live_cv_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    ostrel::MutexLock lock(live_mu_);
    if (--live_threads_ == 0) live_cv_.notify_all();
    return false;
  }
}

void MultiGroupTask::WaitDetached() {
  ostrel::MutexLock lock(live_mu_);
  live_cv_.wait(lock.Native(), [this] {
    live_mu_.AssertHeld();
    return live_threads_ == 0;
  });
}

void MultiGroupTask::CheckGrowForGroup(const MultiGroupChannelRef& group) {
  std::weak_ptr<MultiGroupTask> weak = weak_from_this();
  // One check on the patrol loop at a time is enough to add the next worker.
  if (weak.expired() || grow_check_pending_.exchange(true)) return;
  // Both are held weakly: a group counts itself out in its executor when it goes.
  std::weak_ptr<MultiGroupTaskChannel> weak_group = group;
  GoFunc2([weak, weak_group] {
    ostrel::Error err = ostrel::gotask::DefaultPatrolTask().AddTaskOnceA1(
        [weak, weak_group](const ostrel::Value&) {
          MultiGroupTaskRef self = weak.lock();
          if (!self) return;
          self->grow_check_pending_.store(false);
          MultiGroupChannelRef g = weak_group.lock();
          if (g && g->CurrentWorkCnt() < g->WorkMaxCnt() && g->QueueSize() > 0) {
            self->CheckGrowWork();
          }
        },
        ostrel::Value());
    if (!err) return;
    if (MultiGroupTaskRef self = weak.lock()) self->grow_check_pending_.store(false);
  });
}

MultiGroupChannelRef MultiGroupTask::PickChannel() {
  MultiGroupChannelRef picked;
  groups_.RangeLocked([&](const ostrel::Value&, const MultiGroupChannelRef& group) {
    if (!group->TryBeginWork()) return true;
    picked = group;
    return false;
  });
  return picked;
}

void MultiGroupTask::DoWorker() {
  const std::uint64_t goid = ostrel::GetCurrentGoRoutineID();
  bool counted = true;
  PanicRecoverGuard([&] {
    int idle = 0;
    for (;;) {
      if (MultiGroupChannelRef group = PickChannel()) {
        DoChannelWork(group, goid);
        idle = 0;
        continue;
      }
      if (stopping_.load()) return;
      if (++idle % 10 == 0) {
        if (FixedWorker.load() == 0) {
          // Leaves by compare-and-swap, so workers leaving together never go below the minimum.
          std::int32_t n = worker_num_.load();
          while (n > MinWorkers()) {
            if (worker_num_.compare_exchange_weak(n, n - 1)) {
              counted = false;
              return;
            }
          }
        }
        DoIdle();
      }
      IdleSleep(std::chrono::milliseconds(100));
    }
  });
  if (counted) worker_num_--;
}

// Type 1: the scanner and a thread per ready group.

void MultiGroupTask::ScanLoop() {
  int idle_passes = 0;
  for (;;) {
    const bool stop = stopping_.load();
    bool ready = false;
    int started = 0;
    for (const MultiGroupChannelRef& group : Groups()) {
      if (!group->TryBeginWork()) continue;
      ready = true;
      // At most one thread fewer than the maximum, but at least one, so that a maximum of 1
      // (or less) still runs the groups.
      if (worker_num_.fetch_add(1) + 1 > std::max(config_max_work_num_.load() - 1, 1)) {
        worker_num_--;
        group->EndWork();
        break;
      }
      bool thread_started = StartDetached([this, group] {
        PanicRecoverGuard([&] {
          DoChannelWork(group, DebugMode.load() == 1 ? ostrel::GetCurrentGoRoutineID() : 0);
        });
        worker_num_--;
      });
      if (!thread_started) {
        // The next pass tries again.
        worker_num_--;
        group->EndWork();
        break;
      }
      started++;
    }
    if (started > 0) {
      std::this_thread::yield();
      continue;
    }
    // Stopping: leave once a pass begun after Stop found no group to start; running group
    // threads finish their groups.
    if (stop && !ready) break;
    if (stop) {
      // Every group thread is busy: wait for one to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (++idle_passes % 10 == 0) DoIdle();
    IdleSleep(std::chrono::milliseconds(100));
  }
}

// Type 2: the dispatcher hands groups to the pool.

void MultiGroupTask::DispatchLoop(NoticeQueue& chan, TaskPool& pool) {
  ostrel::Ticker tick(std::chrono::seconds(60), clock_);
  for (;;) {
    if (tick.TryTick()) DoIdle();
    std::optional<MultiGroupChannelRef> notice = chan.PopUntil(tick.NextTick());
    if (!notice) continue;
    if (!*notice) return;
    Dispatch(*notice, pool);
  }
}

void MultiGroupTask::Dispatch(const MultiGroupChannelRef& group, TaskPool& pool) {
  // A function the pool holds inline: dispatching allocates nothing.
  auto job = [this, group] {
    worker_num_++;
    DoChannelWork(group, ostrel::GetCurrentGoRoutineID());
    worker_num_--;
    DrainDone();
  };
  // The pool's posts wait for room; only a closed pool refuses, and then the drain runs here.
  if (pool.Post(job)) job();
}

}  // namespace goutils::utils
