// The executor errors, serial executors over SerialQueue, and the process's executor for
// blocking work, an elastic TaskPool.
#include "ostrel/executor.h"

#include "ostrel/gotask/task_pool.h"
#include "ostrel/serial_queue.h"

namespace ostrel {

const Error& ErrExecutorStopped() {
  static const auto* err = new Error(NewError("executor stopped"));
  return *err;
}

const Error& ErrExecutorFull() {
  static const auto* err = new Error(NewError("executor queue full"));
  return *err;
}

const Error& ErrEmptyClosure() {
  static const auto* err = new Error(NewError("empty function posted"));
  return *err;
}

SerialExecutor::SerialExecutor(Executor& parent) : queue_(SerialQueue::Make(parent)) {}

SerialExecutor::~SerialExecutor() {
  // Destroyed by one of its own functions: what is queued still runs on the drain, which
  // holds the queue.
  if (queue_->RunningHere()) {
    queue_->Close();
  } else {
    queue_->Stop();
  }
}

Error SerialExecutor::Post(Closure fn) {
  if (!fn) return ErrEmptyClosure();
  switch (queue_->Push(std::move(fn))) {
    case SerialQueue::PushResult::kQueued:
      return nullptr;
    case SerialQueue::PushResult::kFull:
      return ErrExecutorFull();
    case SerialQueue::PushResult::kStopped:
      break;
  }
  return ErrExecutorStopped();
}

bool SerialExecutor::Stop() {
  return queue_->Stop();
}

std::size_t SerialExecutor::Pending() const {
  return static_cast<std::size_t>(queue_->Pushed() - queue_->Popped());
}

namespace {

thread_local bool no_wait_thread = false;

gotask::TaskPool& BlockingPool() {
  static gotask::TaskPool* pool = [] {
    gotask::TaskPoolOptions options;
    options.grow_while_items_wait = true;
    auto* p = new gotask::TaskPool(1024, options);
    p->SetWorkMin(4);
    p->SetWorkMax(128);
    p->RunMinWorkers();
    return p;
  }();
  return *pool;
}

}  // namespace

Executor& BlockingExecutor() {
  return BlockingPool();
}

void MarkNoWaitThread() {
  no_wait_thread = true;
}

bool IsNoWaitThread() {
  return no_wait_thread;
}

Error TryPostBlocking(Closure& fn) {
  return BlockingPool().TryPost(fn);
}

}  // namespace ostrel
