// Waiting for a posted function, and the process's default executor.
#include <condition_variable>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timer.h"
#include "ostrel/mutex.h"
#include "ostrel/panic.h"

namespace goutils::utils {

// Waiting for a posted function.

namespace {

struct MultiGroupWaitRec : ostrel::Object {
  std::atomic<int> doflag{0};  // 0 waiting, 1 running or run, 2 abandoned by the waiter
  ostrel::Mutex mu;
  std::condition_variable cv;
  bool complete PEX_GUARDED_BY(mu) = false;
};

}  // namespace

void MultiGroupTask::WaitExecFunc(MultiGroupTaskRec& rec) {
  std::shared_ptr<MultiGroupWaitRec> w = rec.arg.As<MultiGroupWaitRec>();
  if (!w) return;
  int expected = 0;
  if (!w->doflag.compare_exchange_strong(expected, 1)) return;
  // Signalled on every way out of the function, a panic included.
  struct Complete {
    MultiGroupWaitRec& w;
    ~Complete() {
      ostrel::MutexLock lock(w.mu);
      w.complete = true;
      w.cv.notify_all();
    }
  } complete{*w};
  auto* fn = std::get_if<MultiGroupTaskFunc>(&rec.paramFunc);
  if (fn != nullptr && *fn) (*fn)();
}

std::pair<bool, ostrel::Error> MultiGroupTask::PostTaskFuncAndWait(const ostrel::Value& group_id,
                                                                   ostrel::Duration timeout,
                                                                   MultiGroupTaskFunc fn) {
  auto w = std::make_shared<MultiGroupWaitRec>();
  MultiGroupTaskRec rec;
  rec.arg = ostrel::Value(w);
  rec.paramFunc = std::move(fn);
  rec.Cb = &MultiGroupTask::WaitExecFunc;
  if (ostrel::Error err = PostRec(group_id, rec)) return {false, err};
  MultiGroupWaitRec& wait = *w;
  ostrel::MutexLock lock(wait.mu);
  auto complete = [&wait] {
    wait.mu.AssertHeld();
    return wait.complete;
  };
  if (clock_.WaitFor(wait.cv, lock.Native(), timeout, complete)) return {true, nullptr};
  int expected = 0;
  // The function has not started: it never will.
  if (wait.doflag.compare_exchange_strong(expected, 2)) return {false, nullptr};
  wait.cv.wait(lock.Native(), complete);
  return {true, nullptr};
}

bool MultiGroupTask::WaitForFuncDone(const ostrel::Value& group_id, ostrel::Duration timeout,
                                     MultiGroupTaskFunc fn) {
  auto counter = std::make_shared<WaitWithTimeout>(clock_);
  counter->Add(1);
  // A refused post never counts down: the wait ends false at the time-out.
  (void)PostTaskFunc(group_id, [fn = std::move(fn), counter]() mutable {
    if (fn) fn();
    counter->Done();
  });
  return counter->WaitFor(timeout);
}

// The process's default executor.

namespace {

struct DefaultWorkersState {
  ostrel::Mutex mu;
  bool tried PEX_GUARDED_BY(mu) = false;
  MultiGroupTaskRef task PEX_GUARDED_BY(mu);
  std::atomic<MultiGroupTask*> ready{nullptr};
};

DefaultWorkersState& TheDefaultWorkers() {
  static auto* state = new DefaultWorkersState();
  return *state;
}

// By the first caller only.
bool MakeDefaultWorkers(DefaultWorkersState& state, std::uint8_t work_type, std::int32_t min_work,
                        std::int32_t max_work, std::int32_t channel_max_queue_size)
    PEX_REQUIRES(state.mu) {
  state.tried = true;
  try {
    MultiGroupTaskRef task = NewMultiGroupTask();
    task->ConfigWorkType(work_type);
    task->ConfigMinWork(min_work).ConfigMaxWork(max_work).ConfigChannelMaxQueueSize(
        channel_max_queue_size);
    task->Start();
    state.task = std::move(task);
    state.ready.store(state.task.get());
    return true;
  } catch (...) {
    return false;
  }
}

bool CheckDefaultWorkers() {
  DefaultWorkersState& state = TheDefaultWorkers();
  if (state.ready.load() != nullptr) return true;
  ostrel::MutexLock lock(state.mu);
  if (!state.tried) MakeDefaultWorkers(state, 1, 20, 128, 8192);
  return state.ready.load() != nullptr;
}

}  // namespace

MultiGroupTask& DefaultWorkers() {
  if (!CheckDefaultWorkers()) throw ostrel::Panic("DefaultWorkers创建失败!!!");
  return *TheDefaultWorkers().ready.load();
}

MultiGroupTaskRef DefaultWorkersRef() {
  DefaultWorkers();
  DefaultWorkersState& state = TheDefaultWorkers();
  ostrel::MutexLock lock(state.mu);
  return state.task;
}

bool CheckInitialDefaultWorkers(std::uint8_t work_type, std::int32_t min_work,
                                std::int32_t max_work, std::int32_t channel_max_queue_size) {
  DefaultWorkersState& state = TheDefaultWorkers();
  ostrel::MutexLock lock(state.mu);
  if (state.tried) return false;
  return MakeDefaultWorkers(state, work_type, min_work, max_work, channel_max_queue_size);
}

}  // namespace goutils::utils
