// The patrol loop: a 100 ms ticker and the command queue; each pass runs the due items in
// the order they were added, each under its own panic catcher.
#include "ostrel/gotask/patrol_task.h"

#include <algorithm>

#include "ostrel/panic.h"
#include "ostrel/panic_record.h"
#include "ostrel/ticker.h"

namespace ostrel::gotask {

PatrolTask::PatrolTask(Duration timeout, std::size_t chan_size, std::size_t lst_cap, Clock& clock)
    : clock_(clock), timeout_(timeout), cmd_chan_(chan_size, clock) {
  lst_.reserve(lst_cap);
}

PatrolTask::~PatrolTask() {
  loop_.request_stop();
  cmd_chan_.Close();
  if (loop_.joinable()) loop_.join();
}

std::unique_ptr<PatrolTask> NewPatrolTask(Duration timeout, std::size_t chan_size,
                                          std::size_t lst_cap, Clock& clock) {
  return std::make_unique<PatrolTask>(timeout, chan_size, lst_cap, clock);
}

PatrolTask& DefaultPatrolTask() {
  static PatrolTask* task = [] {
    try {
      auto* t = new PatrolTask(std::chrono::seconds(1), 1024, 1024);
      t->CheckStart();
      return t;
    } catch (...) {
      throw Panic("DefaultPatrolTask创建失败!!!");
    }
  }();
  return *task;
}

Error PatrolTask::AddTask(Value id, Duration min_interval, PatrolCb cb, Args args) {
  return InnerPushCmd(AddCmd{std::move(id), min_interval, std::move(cb), std::move(args)});
}

Error PatrolTask::DelTask(Value id) {
  return InnerPushCmd(DelCmd{std::move(id)});
}

Error PatrolTask::AddTaskOnceA1(PatrolOnceFunc fn, Value arg) {
  return InnerPushCmd(OnceA1Cmd{std::move(fn), std::move(arg)});
}

Error PatrolTask::InnerPushCmd(Command cmd) {
  if (cmd_chan_.PushFor(std::move(cmd), timeout_)) return nullptr;
  return NewError("PatrolTask:push cmd chan timeout!");
}

void PatrolTask::CheckStart() {
  int idle = 0;
  if (!start_flag_.compare_exchange_strong(idle, 1)) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    // Callbacks are caught one by one; whatever escapes the loop ends it, and a later
    // CheckStart starts a new one over the same items and queue.
    CatchPanic([&] { Loop(stop); });
    start_flag_.store(0);
  });
}

void PatrolTask::Loop(std::stop_token stop) {
  Ticker tick(std::chrono::milliseconds(100), clock_);
  while (!stop.stop_requested()) {
    if (tick.TryTick()) Pass();
    std::optional<Command> cmd = cmd_chan_.PopUntil(tick.NextTick());
    if (cmd) Apply(*cmd);
  }
}

void PatrolTask::Apply(Command& cmd) {
  auto find = [this](const Value& id) {
    return std::find_if(lst_.begin(), lst_.end(),
                        [&](const PatrolItem& it) { return it.id == id; });
  };
  if (auto* add = std::get_if<AddCmd>(&cmd)) {
    auto it = find(add->id);
    if (it != lst_.end()) {
      it->min_interval = add->min_interval;
      it->cb = std::move(add->cb);
      it->args = std::move(add->args);
    } else {
      lst_.push_back({std::move(add->id), add->min_interval, std::move(add->cb),
                      std::move(add->args), clock_.Mono()});
    }
  } else if (auto* del = std::get_if<DelCmd>(&cmd)) {
    auto it = find(del->id);
    if (it != lst_.end()) lst_.erase(it);
  } else if (auto* once = std::get_if<OnceA1Cmd>(&cmd)) {
    if (once->fn) CatchPanic([&] { once->fn(once->arg); });
  }
}

void PatrolTask::Pass() {
  for (PatrolItem& item : lst_) {
    if (clock_.Mono() - item.last_exec < item.min_interval) continue;
    // A callback that panics keeps its last run, so it is due again at the next tick.
    if (!item.cb || CatchPanic([&] { item.cb(item.id, item.args); })) {
      item.last_exec = clock_.Mono();
    }
  }
}

}  // namespace ostrel::gotask
