// PatrolTask: many small periodic callbacks on one loop that ticks every 100 ms. Changes to
// the set of callbacks reach the loop as typed commands through a bounded queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/blocking_queue.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace ostrel::gotask {

// A periodic callback: the item's id and its arguments.
using PatrolCb = std::function<void(const Value& id, const Args& args)>;
// A function run once on the loop with its one argument.
using PatrolOnceFunc = std::function<void(const Value& arg)>;

class PatrolTask {
 public:
  // timeout: how long a command waits for room; chan_size: the command queue's room;
  // lst_cap: items the list holds before it grows.
  PatrolTask(Duration timeout, std::size_t chan_size, std::size_t lst_cap,
             Clock& clock = SystemClock());
  PatrolTask(const PatrolTask&) = delete;
  PatrolTask& operator=(const PatrolTask&) = delete;
  // Ends the loop; commands not yet taken are dropped.
  ~PatrolTask();

  // Adds the item, or replaces interval, callback and arguments of the item with an equal
  // id (same kind and value) keeping its place and its last run. A new item first runs at
  // the first tick at least min_interval after it was added; then at the first tick at least
  // min_interval after the end of its last run. Fails with "PatrolTask:push cmd chan
  // timeout!" when the queue stayed full; success means queued, applied by the loop later.
  Error AddTask(Value id, Duration min_interval, PatrolCb cb, Args args = {});
  // Removes the item with an equal id, if any.
  Error DelTask(Value id);
  // Runs fn(arg) once on the loop.
  Error AddTaskOnceA1(PatrolOnceFunc fn, Value arg);

  // Starts the loop unless it runs.
  void CheckStart();

 private:
  struct AddCmd {
    Value id;
    Duration min_interval;
    PatrolCb cb;
    Args args;
  };
  struct DelCmd {
    Value id;
  };
  struct OnceA1Cmd {
    PatrolOnceFunc fn;
    Value arg;
  };
  using Command = std::variant<AddCmd, DelCmd, OnceA1Cmd>;

  struct PatrolItem {
    Value id;
    Duration min_interval;
    PatrolCb cb;
    Args args;
    MonoTime last_exec;
  };

  Error InnerPushCmd(Command cmd);
  void Loop(std::stop_token stop);
  void Apply(Command& cmd);
  void Pass();

  Clock& clock_;
  const Duration timeout_;
  BlockingQueue<Command> cmd_chan_;
  std::atomic<int> start_flag_{0};
  std::vector<PatrolItem> lst_;  // the loop's own
  std::jthread loop_;
};

std::unique_ptr<PatrolTask> NewPatrolTask(Duration timeout, std::size_t chan_size,
                                          std::size_t lst_cap, Clock& clock = SystemClock());

// The process's patrol task, made and started on first use (push time-out 1 s, 1024
// commands, room for 1024 items); never destroyed. Panics "DefaultPatrolTask创建失败!!!"
// when it cannot be made.
PatrolTask& DefaultPatrolTask();

}  // namespace ostrel::gotask
