// Where log writers do their output: functions posted under one key run one at a time in
// posting order, different keys side by side, off the logger's drain thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {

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

// Counts a writer's tasks that a runner holds: each live copy of a task counts once, so
// the count falls to zero once every task has run or been dropped unrun.
class LogPendingTasks {
 public:
  // Blocks until no task is held.
  void Wait();

  // Carried inside a task.
  class Mark {
   public:
    explicit Mark(LogPendingTasks& owner) : owner_(&owner) { owner_->Add(); }
    Mark(const Mark& other) : owner_(other.owner_) {
      if (owner_) owner_->Add();
    }
    Mark(Mark&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Mark& operator=(const Mark&) = delete;
    Mark& operator=(Mark&&) = delete;
    ~Mark() {
      if (owner_) owner_->Done();
    }

   private:
    LogPendingTasks* owner_;
  };

 private:
  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Done();

  std::atomic<std::int64_t> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Posts fn under key, counted in pending until it has run or the runner has dropped it
// (refused, or discarded unrun), so that pending.Wait() never waits for lost work.
template <class F>
ostrel::Error PostCounted(LogTaskRunner& runner, const ostrel::Value& key, LogPendingTasks& pending,
                          F&& fn) {
  return runner.Post(key,
                     [mark = LogPendingTasks::Mark(pending), fn = std::forward<F>(fn)] { fn(); });
}

// The console writers' runner: DefaultWorkers, never stopped.
LogTaskRunner& ConsoleLogTaskRunner();
// A file writer's own runner, started: worker groups of work type 2 with 1 to 8 workers.
std::unique_ptr<LogTaskRunner> NewFileLogTaskRunner();

}  // namespace goutils::utils
