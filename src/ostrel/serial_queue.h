// SerialQueue: the core of serial executors and channel tasks. Functions run one at a time in
// the order they were accepted, drained on a parent executor while there is work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ostrel/clock.h"
#include "ostrel/executor.h"
#include "ostrel/go.h"
#include "ostrel/mutex.h"
#include "ostrel/ring_buffer.h"

namespace ostrel {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  enum class PushResult { kQueued, kStopped, kFull };

  // capacity: the most functions waiting at once, 0 for no bound. guard: the panic catching
  // around each function (a function's panic must not end the drain).
  static std::shared_ptr<SerialQueue> Make(Executor& parent, std::size_t capacity = 0,
                                           Clock& clock = SystemClock(),
                                           JobGuard guard = &CatchPanicGuard);
  SerialQueue(Executor& parent, std::size_t capacity, Clock& clock, JobGuard guard);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues fn. A bounded queue that is full waits for room until `deadline` (none, or a
  // thread that must not wait: no wait). The first function after the queue ran dry posts the drain
  // job to the parent; when the parent refuses it, this thread drains, or, on a thread that must
  // not wait (IsNoWaitThread), a hand-over thread posts the drain once the parent has room.
  PushResult Push(Closure fn, std::optional<MonoTime> deadline = std::nullopt);
  // Refuses further pushes and returns once everything accepted has run; false, doing
  // nothing, when called from one of this queue's own functions (it would wait for itself).
  bool Stop();
  // Refuses further pushes without waiting.
  void Close();
  bool Stopped() const;
  // Whether the calling thread is running one of this queue's functions.
  bool RunningHere() const;

  // Functions accepted, and functions taken off the queue to run.
  std::int64_t Pushed() const { return pushed_.load(std::memory_order_relaxed); }
  std::int64_t Popped() const { return popped_.load(std::memory_order_relaxed); }

 private:
  void Drain();
  // On the hand-over thread: posts the drain, waiting for room; drains here once the parent
  // has stopped.
  void PostDrainWaiting();
  friend class DrainHandOver;

  Executor& parent_;
  Clock& clock_;
  const JobGuard guard_;
  const std::size_t capacity_;
  std::atomic<std::int64_t> pushed_{0};
  std::atomic<std::int64_t> popped_{0};

  mutable Mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  RingBuffer<Closure> items_ PEX_GUARDED_BY(mu_);
  // The scheduled flag: a drain is posted or running. Set by the push that finds the queue
  // idle, cleared by the drain that finds it empty, so there is one drain at a time.
  bool draining_ PEX_GUARDED_BY(mu_) = false;
  bool stopped_ PEX_GUARDED_BY(mu_) = false;
};

}  // namespace ostrel
