// Where log writers do their output: functions posted under one key run one at a time in
// posting order, different keys side by side, off the logger's drain thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ostrel/error.h"
#include "ostrel/value.h"
#include "ostrel/wait_group.h"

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

// Posts fn under key, counted in pending until fn has run or the runner has dropped it
// (refused, or discarded unrun), so that pending.Wait() never waits for lost work.
ostrel::Error PostCounted(LogTaskRunner& runner, const ostrel::Value& key,
                          ostrel::WaitGroup& pending, std::function<void()> fn);

// The console writers' runner: the process's default executor, never stopped.
LogTaskRunner& ConsoleLogTaskRunner();
// A file writer's own runner, started: 1 to 8 workers.
std::unique_ptr<LogTaskRunner> NewFileLogTaskRunner();

}  // namespace goutils::utils
