// Where log writers do their output: a runner runs functions posted under one key one at a
// time in posting order, different keys side by side, off the logger's drain thread; a
// writer's records wait in a LogBatchQueue until one drain on the runner takes them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "goutils/utils/log_record.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

// Runs a writer's drain; a panic inside it is dumped (as PanicHandler does) and the caller
// goes on.
void RunLogDrain(const std::function<void()>& fn);

class LogTaskRunner {
 public:
  virtual ~LogTaskRunner() = default;
  // A refused function is dropped with the error.
  virtual ostrel::Error Post(const ostrel::Value& key, std::function<void()> fn) = 0;
  // Ends the runner's threads. Callers wait for their own functions first.
  virtual void Stop() = 0;
  // A one-line summary of the runner's work.
  virtual std::string StatusSimpleString() const = 0;
};

// Items (records or lines) on their way from a writer to its runner. Items wait in the
// queue; a drain posted under the key takes every waiting item at once, oldest first, and
// looks again until none is left, lingering up to `linger` for more before it ends (so a
// steady stream costs one post and wake-up per batch, not per item; an item waits at most
// that long). A drain is posted only when none is on its way, so the runner holds one task
// per queue at most and never refuses one for want of room; when `limit` items wait,
// PushAll waits for the drain (back-pressure on the logger) instead of losing items. Items
// are lost only when the runner refuses or discards the drain, or after Close: they are
// counted, and the next drain is told how many.
template <class T>
class LogBatchQueue {
 public:
  // drain(batch, dropped) runs on the runner with the items taken, and the items lost since
  // the previous drain. A panic inside it is dumped and the queue goes on.
  using DrainFunc = std::function<void(std::vector<T>& batch, std::int64_t dropped)>;

  LogBatchQueue(LogTaskRunner& runner, ostrel::Value key, std::size_t limit,
                std::chrono::microseconds linger, DrainFunc drain)
      : runner_(runner),
        key_(std::move(key)),
        limit_(limit > 0 ? limit : 1),
        linger_(linger),
        drain_(std::move(drain)) {}
  ~LogBatchQueue() { Close(); }
  LogBatchQueue(const LogBatchQueue&) = delete;
  LogBatchQueue& operator=(const LogBatchQueue&) = delete;

  // Queues the items in order and makes sure a drain is on its way; waits while `limit` items
  // wait. One lock takes as many as there is room for.
  template <class It>
  void PushAll(It first, It last) {
    while (first != last) {
      {
        ostrel::MutexLock lock(mu_);
        while (!closed_ && items_.size() >= limit_)
          changed_.wait(lock.Native());
        if (closed_) {
          dropped_.fetch_add(std::distance(first, last), std::memory_order_relaxed);
          return;
        }
        while (first != last && items_.size() < limit_)
          items_.push_back(*first++);
        // A drain is posted before this thread waits for room again.
        if (std::exchange(scheduled_, true)) continue;
      }
      PostDrain();
    }
  }
  // Waits until every item pushed so far has been drained or lost.
  void WaitIdle() {
    ostrel::MutexLock lock(mu_);
    idle_waiters_++;
    changed_.notify_all();  // a lingering drain ends now
    WaitIdleLocked(lock);
    idle_waiters_--;
  }
  // Refuses (and counts) later items, then waits as WaitIdle does.
  void Close() {
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    changed_.notify_all();
    WaitIdleLocked(lock);
  }
  // Items lost so far.
  std::int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Travels inside the posted drain. When the runner lets go of every copy of the task
  // without running it (refused or discarded), the last copy hands the items back as lost.
  class Ticket {
   public:
    explicit Ticket(LogBatchQueue& queue) : queue_(queue) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (!ran_) queue_.Abandon();
    }
    void Run() {
      ran_ = true;
      queue_.Drain();
    }

   private:
    LogBatchQueue& queue_;
    bool ran_ = false;
  };

  void PostDrain() {
    auto ticket = std::make_shared<Ticket>(*this);
    // A refusal needs no handling here: the ticket's last copy goes with this scope.
    (void)runner_.Post(key_, [ticket] { ticket->Run(); });
  }

  void Drain() {
    std::vector<T> batch;
    for (;;) {
      std::int64_t dropped = 0;
      {
        ostrel::MutexLock lock(mu_);
        // Items that come in while the drain lingers are taken without a post or a wake-up.
        if (items_.empty() && linger_.count() > 0 && !closed_ && idle_waiters_ == 0) {
          changed_.wait_for(lock.Native(), linger_, [this] {
            mu_.AssertHeld();
            return !items_.empty() || closed_ || idle_waiters_ > 0;
          });
        }
        if (items_.empty()) {
          scheduled_ = false;
          changed_.notify_all();
          return;
        }
        batch.swap(items_);
        dropped = std::exchange(unreported_, 0);
        changed_.notify_all();
      }
      RunLogDrain([&] { drain_(batch, dropped); });
      batch.clear();
    }
  }

  void Abandon() {
    ostrel::MutexLock lock(mu_);
    const auto lost = static_cast<std::int64_t>(items_.size());
    items_.clear();
    dropped_.fetch_add(lost, std::memory_order_relaxed);
    if (!closed_) unreported_ += lost;
    scheduled_ = false;
    changed_.notify_all();
  }

  void WaitIdleLocked(ostrel::MutexLock& lock) PEX_REQUIRES(mu_) {
    while (scheduled_)
      changed_.wait(lock.Native());
  }

  LogTaskRunner& runner_;
  const ostrel::Value key_;
  const std::size_t limit_;
  const std::chrono::microseconds linger_;
  const DrainFunc drain_;
  ostrel::Mutex mu_;
  std::condition_variable changed_;  // room made, or a drain ended
  std::vector<T> items_ PEX_GUARDED_BY(mu_);
  bool scheduled_ PEX_GUARDED_BY(mu_) = false;
  bool closed_ PEX_GUARDED_BY(mu_) = false;
  int idle_waiters_ PEX_GUARDED_BY(mu_) = 0;
  std::int64_t unreported_ PEX_GUARDED_BY(mu_) = 0;
  std::atomic<std::int64_t> dropped_{0};
};

// The console writers' runner: DefaultWorkers, never stopped.
LogTaskRunner& ConsoleLogTaskRunner();
// A file writer's own runner, started: worker groups of work type 2 with 1 to 8 workers.
std::unique_ptr<LogTaskRunner> NewFileLogTaskRunner();

}  // namespace goutils::utils
