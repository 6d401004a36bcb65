// TimeWheel: a hashed timing wheel of 1024 slots whose thread advances one slot per tick and
// hands due tasks to an executor; the process's default wheel ticks every 100 ms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/dlinklist.h"
#include "ostrel/mutex.h"
#include "ostrel/ticker.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "ostrel/wait_group.h"

namespace goutils::utils {

class TimeWheel;
class TWTaskRec;
using TWTaskRecRef = std::shared_ptr<TWTaskRec>;

// A one-shot task function, and a repeating one that ends its task by answering false.
using TWTaskFunc = std::function<void()>;
using TWRepeatFunc = std::function<bool()>;

// One scheduled task. Slot fields belong to the wheel; the flags are read across threads.
class TWTaskRec {
 public:
  // Runs the callback unless the task has ended; a repeating callback that answers false
  // ends it. Panics are caught while PanicRecoverEnabled is on.
  void DoTask();
  // The task id as "%v" prints it.
  std::string String() const;

  std::uint32_t Handle() const { return handle_; }
  const ostrel::Value& Id() const { return id_; }
  std::int64_t Turns() const { return n_; }
  std::int64_t SlotIdx() const { return info_idx_; }
  bool Broken() const { return breakflag_.load() != 0; }

 private:
  friend class TimeWheel;

  std::uint32_t handle_ = 0;
  ostrel::Value id_;
  std::int64_t n_ = 0;
  std::variant<TWTaskFunc, TWRepeatFunc> cb_;
  // Schedules the next run of a repeating task, on the wheel's thread after each hand-over.
  std::function<void(const TWTaskRecRef&)> aftercall_;
  std::int64_t info_idx_ = 0;
  std::atomic<int> breakflag_{0};
  bool removed_ = false;  // taken off the wheel while a run was being handed over
};

// How a wheel hands a due task over; it must not wait long (ticks merge meanwhile).
using ExecTaskFunc = std::function<void(const TWTaskRecRef&)>;

// Runs the task as a background job (GoFunc2).
void Func_ExecTask_ASync(const TWTaskRecRef& rec);

// Where a record due at `next` goes: the slot and the turns that make it run on the b-th tick
// after now, b being the whole ticks from now to next (at least the next tick). Panics with
// "next_t(%s) must after now time(%s)" when now is after next.
struct TWSlot {
  std::int64_t slot;
  std::int64_t turns;
};
TWSlot CalcuTWSlot(std::int64_t slot_idx, std::int64_t slot_num, ostrel::Time now,
                   ostrel::Time next, ostrel::Duration rollt);

// The first t + k * interval that is not before now (t + interval when both are the same).
ostrel::Time NextTime(ostrel::Time t, ostrel::Time now, ostrel::Duration interval);

class TimeWheel {
 public:
  // A tick below TickResolution() is raised to it; the ticker starts now.
  TimeWheel(ostrel::Duration rollt, int slots, ostrel::Clock& clock = ostrel::SystemClock());
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;
  // Stops the loop and joins its thread.
  ~TimeWheel();

  // Replaces how due tasks are run (Func_ExecTask_ASync by default); set before Start.
  void ConfigExecTaskFunc(ExecTaskFunc fn) { exec_task_cb_ = std::move(fn); }

  // Starts the wheel's thread: it waits for the next whole second of the clock, then serves
  // ticks until Stop. A panic that escapes a tick ends the loop.
  void Start();
  // Ends the loop; records left on the wheel never run and later adds schedule nothing.
  void Stop();
  // Waits until the loop has ended (at once when it never started or on its own thread).
  void WaitFor();

  // Each add returns the task's handle, or 0 when nothing was scheduled (a refused interval
  // or a stopped wheel); none waits. Adds made before the wheel serves its first tick are
  // placed when it does, relative to that moment.
  std::uint32_t AddTaskNextSlot(ostrel::Value id, TWTaskFunc fn);
  std::uint32_t AddTaskNextTime(ostrel::Value id, TWTaskFunc fn, ostrel::Time t);
  // Repeats every interval (at least one tick) until cb answers false; the first run at
  // start when it lies ahead, else at the next start + k * interval, or after one interval
  // when start is unset (not after the Unix epoch).
  std::uint32_t AddTaskInterval(ostrel::Value id, TWRepeatFunc cb, ostrel::Duration interval,
                                ostrel::Time start);
  // The same, the first run one tick plus `delay` from now.
  std::uint32_t AddTaskAfterInterval(ostrel::Value id, ostrel::Duration delay,
                                     ostrel::Duration interval, TWRepeatFunc cb);
  // Runs on whole multiples of the interval (whole seconds, at least 1 s) since the epoch.
  std::uint32_t AddTaskFixedInterval(ostrel::Value id, ostrel::Duration interval, TWRepeatFunc cb);
  // Every 24 hours from t (the next t + k * 24 h when t has passed).
  std::uint32_t AddTaskEveryDayTime(ostrel::Value id, TWRepeatFunc cb, ostrel::Time t);

  // Remove every task of the id (same kind and value), or the task of the handle; then Done
  // on the wait group when one is given. A run already handed over still completes.
  void RemoveByID(const ostrel::Value& id, ostrel::WaitGroup* wg = nullptr);
  void RemoveByHandle(std::uint32_t handle, ostrel::WaitGroup* wg = nullptr);
  void RemoveByHandleAndWait(std::uint32_t handle);

  ostrel::Duration RollTime() const { return rollt_; }
  ostrel::Clock& GetClock() const { return clock_; }
  bool Active() const { return activeflag_.load(); }
  // Ticks served since Start, each counted once its due tasks have been handed over.
  std::uint64_t Ticks() const { return ticks_.load(); }
  // Records waiting on the wheel.
  std::int64_t TaskCount() const;

 private:
  using Slot = ostrel::DLinklistT<TWTaskRecRef>;
  // A record added before the wheel serves its first tick, and how to place it then.
  struct Pending {
    TWTaskRecRef rec;
    std::function<void()> insert;
  };

  TWTaskRecRef NewRec(ostrel::Value id);
  // Places the record now, or once serving begins; 0 on a stopped wheel.
  std::uint32_t Schedule(const TWTaskRecRef& rec, std::function<void()> insert);
  void Run();
  void TickHandler();
  void InsertLocked(const TWTaskRecRef& rec, ostrel::Time t) PEX_REQUIRES(mu_);
  void AppendLocked(const TWTaskRecRef& rec, std::int64_t slot, std::int64_t turns)
      PEX_REQUIRES(mu_);
  // The aftercall of repeating tasks: the next run at next(now) unless the task has ended.
  void Reinsert(const TWTaskRecRef& rec, const std::function<ostrel::Time(ostrel::Time)>& next);
  template <class Match>
  void RemoveWhere(const Match& match);

  ostrel::Clock& clock_;
  const ostrel::Duration rollt_;
  const std::int64_t slot_num_;
  ostrel::Ticker ticker_;
  ExecTaskFunc exec_task_cb_;
  std::atomic<std::uint32_t> handlecnt_{0};
  std::atomic<bool> activeflag_{false};
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::thread::id> loop_id_{};

  // Guards the slots, slotIdx, the pending adds and the records being handed over. The exec
  // callback and the tasks run without it, so a task may add to or remove from its wheel.
  mutable ostrel::Mutex mu_;
  std::condition_variable state_cv_;
  bool started_ PEX_GUARDED_BY(mu_) = false;
  bool serving_ PEX_GUARDED_BY(mu_) = false;  // past the wait for the first whole second
  bool stopped_ PEX_GUARDED_BY(mu_) = false;
  bool ended_ PEX_GUARDED_BY(mu_) = false;  // the loop has returned
  std::int64_t slot_idx_ PEX_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Slot>> slots_ PEX_GUARDED_BY(mu_);
  std::vector<Pending> pending_ PEX_GUARDED_BY(mu_);
  std::vector<TWTaskRecRef> handing_over_ PEX_GUARDED_BY(mu_);
  std::jthread thread_;
};

std::unique_ptr<TimeWheel> NewTWEx(ostrel::Duration rollt, int slots,
                                   ostrel::Clock& clock = ostrel::SystemClock());

// Waits until the next whole second of the clock.
void WaitForStartOfNextSecond(ostrel::Clock& clock = ostrel::SystemClock());
// How long that wait lasts from now (never zero: on a whole second it is one second).
ostrel::Duration TimeToNextSecond(ostrel::Clock& clock);

}  // namespace goutils::utils
