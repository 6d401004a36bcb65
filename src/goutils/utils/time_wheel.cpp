// The timing wheel: slot arithmetic, the tick that hands due records over, and the adds and
// removes, which callers carry out directly under the wheel's lock.
#include "goutils/utils/time_wheel.h"

#include <algorithm>

#include "goutils/utils/app_hooks.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/print_stderr.h"

namespace goutils::utils {

void TWTaskRec::DoTask() {
  if (breakflag_.load() == 1) return;
  PanicRecoverGuard([this] {
    if (auto* once = std::get_if<TWTaskFunc>(&cb_)) {
      (*once)();
    } else if (!std::get<TWRepeatFunc>(cb_)()) {
      breakflag_.store(1);
    }
  });
}

std::string TWTaskRec::String() const {
  return ostrel::ToString(id_);
}

void Func_ExecTask_ASync(const TWTaskRecRef& rec) {
  GoFunc2([rec] { rec->DoTask(); });
}

TWSlot CalcuTWSlot(std::int64_t slot_idx, std::int64_t slot_num, ostrel::Time now,
                   ostrel::Time next, ostrel::Duration rollt) {
  if (now.After(next)) {
    throw ostrel::Panic(ostrel::Sprintf("next_t(%s) must after now time(%s)", next, now));
  }
  std::int64_t b = next.Sub(now) / rollt;
  if (b <= 0) return {(slot_idx + 1) % slot_num, 0};
  // Visiting a slot again takes slot_num ticks, so b ticks are (b - 1) / slot_num turns
  // after the first visit: a multiple of slot_num lands in the slot just served.
  return {(slot_idx + b % slot_num) % slot_num, (b - 1) / slot_num};
}

ostrel::Time NextTime(ostrel::Time t, ostrel::Time now, ostrel::Duration interval) {
  if (interval <= ostrel::Duration::zero()) return t;
  if (t.Equal(now)) return t.Add(interval);
  ostrel::Duration d = now.Sub(t);
  std::int64_t q = d / interval;
  ostrel::Duration r = d % interval;
  return t.Add(interval * (r > ostrel::Duration::zero() ? q + 1 : q));
}

ostrel::Duration TimeToNextSecond(ostrel::Clock& clock) {
  for (;;) {
    ostrel::Time now = clock.Now();
    ostrel::Duration d = FixintervalOffsetTime(now, ostrel::kSecond, 1).Sub(now);
    if (d > ostrel::Duration::zero()) return d;
  }
}

void WaitForStartOfNextSecond(ostrel::Clock& clock) {
  clock.Sleep(TimeToNextSecond(clock));
}

TimeWheel::TimeWheel(ostrel::Duration rollt, int slots, ostrel::Clock& clock)
    : clock_(clock),
      rollt_(std::max(rollt, TickResolution())),
      slot_num_(slots > 0 ? slots : 1024),
      ticker_(rollt_, clock),
      exec_task_cb_(&Func_ExecTask_ASync) {
  slots_.reserve(static_cast<std::size_t>(slot_num_));
  for (std::int64_t i = 0; i < slot_num_; i++)
    slots_.push_back(std::make_unique<Slot>());
}

std::unique_ptr<TimeWheel> NewTWEx(ostrel::Duration rollt, int slots, ostrel::Clock& clock) {
  return std::make_unique<TimeWheel>(rollt, slots, clock);
}

TimeWheel::~TimeWheel() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void TimeWheel::Start() {
  ostrel::MutexLock lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  activeflag_.store(true);
  thread_ = std::jthread([this] { Run(); });
}

void TimeWheel::Run() {
  loop_id_.store(std::this_thread::get_id());
  {
    ostrel::MutexLock lock(mu_);
    ostrel::MonoTime start = clock_.Mono() + TimeToNextSecond(clock_);
    clock_.WaitUntil(state_cv_, lock.Native(), start, [this] {
      mu_.AssertHeld();
      return stopped_;
    });
    if (!stopped_) {
      serving_ = true;
      for (Pending& p : pending_) {
        if (!p.rec->removed_) p.insert();
      }
    }
    pending_.clear();
  }
  PanicRecoverGuard([this] {
    while (ticker_.Wait()) {
      TickHandler();
    }
  });
  activeflag_.store(false);
  ostrel::MutexLock lock(mu_);
  stopped_ = true;
  ended_ = true;
  state_cv_.notify_all();
}

void TimeWheel::Stop() {
  {
    ostrel::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) ended_ = true;
    state_cv_.notify_all();
  }
  activeflag_.store(false);
  ticker_.Stop();
}

void TimeWheel::WaitFor() {
  if (loop_id_.load() == std::this_thread::get_id()) return;
  ostrel::MutexLock lock(mu_);
  if (!started_) return;
  state_cv_.wait(lock.Native(), [this] {
    mu_.AssertHeld();
    return ended_;
  });
}

void TimeWheel::TickHandler() {
  std::vector<TWTaskRecRef> due;
  {
    ostrel::MutexLock lock(mu_);
    slot_idx_ = (slot_idx_ + 1) % slot_num_;
    Slot& slot = *slots_[static_cast<std::size_t>(slot_idx_)];
    for (auto* node = slot.Head()->Next(); node != slot.Tail();) {
      auto* next = node->Next();
      if (node->Value->n_ > 0) {
        node->Value->n_--;
      } else {
        slot.Remove(node);
        due.push_back(std::move(node->Value));
        node->release2Pool();
      }
      node = next;
    }
    handing_over_ = due;
  }
  for (const TWTaskRecRef& rec : due) {
    if (exec_task_cb_) {
      exec_task_cb_(rec);
    } else {
      Func_ExecTask_ASync(rec);
    }
    if (rec->aftercall_) rec->aftercall_(rec);
  }
  {
    ostrel::MutexLock lock(mu_);
    handing_over_.clear();
  }
  ticks_.fetch_add(1);
}

void TimeWheel::AppendLocked(const TWTaskRecRef& rec, std::int64_t slot, std::int64_t turns) {
  rec->n_ = turns;
  rec->info_idx_ = slot;
  slots_[static_cast<std::size_t>(slot)]->Append(ostrel::NewDlinknodeFromPoolT(rec));
}

void TimeWheel::InsertLocked(const TWTaskRecRef& rec, ostrel::Time t) {
  ostrel::Time now = clock_.Now();
  if (!t.After(now)) {
    ostrel::Time moved = now.Add(rollt_);
    ostrel::PrintStderr(ostrel::Sprintf(
        "[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
        DateTimeString3(t), DateTimeString3(now), DateTimeString3(moved)));
    t = moved;
  }
  TWSlot place = CalcuTWSlot(slot_idx_, slot_num_, now, t, rollt_);
  AppendLocked(rec, place.slot, place.turns);
}

void TimeWheel::Reinsert(const TWTaskRecRef& rec,
                         const std::function<ostrel::Time(ostrel::Time)>& next) {
  ostrel::MutexLock lock(mu_);
  if (rec->removed_ || rec->Broken() || stopped_ || !activeflag_.load()) return;
  InsertLocked(rec, next(clock_.Now()));
}

TWTaskRecRef TimeWheel::NewRec(ostrel::Value id) {
  auto rec = std::make_shared<TWTaskRec>();
  rec->handle_ = handlecnt_.fetch_add(1) + 1;
  rec->id_ = std::move(id);
  return rec;
}

std::uint32_t TimeWheel::Schedule(const TWTaskRecRef& rec, std::function<void()> insert) {
  ostrel::MutexLock lock(mu_);
  if (stopped_) return 0;
  if (serving_) {
    insert();
  } else {
    pending_.push_back({rec, std::move(insert)});
  }
  return rec->handle_;
}

std::uint32_t TimeWheel::AddTaskNextSlot(ostrel::Value id, TWTaskFunc fn) {
  TWTaskRecRef rec = NewRec(std::move(id));
  rec->cb_ = std::move(fn);
  return Schedule(rec, [this, rec] {
    mu_.AssertHeld();  // Schedule runs it under the lock
    AppendLocked(rec, (slot_idx_ + 1) % slot_num_, 0);
  });
}

std::uint32_t TimeWheel::AddTaskNextTime(ostrel::Value id, TWTaskFunc fn, ostrel::Time t) {
  if (t.IsZero()) return AddTaskNextSlot(std::move(id), std::move(fn));
  TWTaskRecRef rec = NewRec(std::move(id));
  rec->cb_ = std::move(fn);
  return Schedule(rec, [this, rec, t] {
    mu_.AssertHeld();
    InsertLocked(rec, t);
  });
}

std::uint32_t TimeWheel::AddTaskInterval(ostrel::Value id, TWRepeatFunc cb,
                                         ostrel::Duration interval, ostrel::Time start) {
  if (interval < rollt_) {
    ostrel::PrintStderr(ostrel::Sprintf("interval must be > roll time[%s]\n", rollt_));
    return 0;
  }
  TWTaskRecRef rec = NewRec(std::move(id));
  rec->cb_ = std::move(cb);
  rec->aftercall_ = [this, interval](const TWTaskRecRef& r) {
    Reinsert(r, [interval](ostrel::Time now) { return now.Add(interval); });
  };
  return Schedule(rec, [this, rec, interval, start] {
    mu_.AssertHeld();
    ostrel::Time now = clock_.Now();
    ostrel::Time first;
    if (TimeIsUnixZero(start)) {
      first = now.Add(interval);
    } else if (start.After(now)) {
      first = start;
    } else {
      first = NextTime(start, now, interval);
    }
    InsertLocked(rec, first);
  });
}

std::uint32_t TimeWheel::AddTaskAfterInterval(ostrel::Value id, ostrel::Duration delay,
                                              ostrel::Duration interval, TWRepeatFunc cb) {
  if (interval < rollt_) {
    ostrel::PrintStderr(ostrel::Sprintf("interval must be > roll time[%s]\n", rollt_));
    return 0;
  }
  TWTaskRecRef rec = NewRec(std::move(id));
  rec->cb_ = std::move(cb);
  rec->aftercall_ = [this, interval](const TWTaskRecRef& r) {
    Reinsert(r, [interval](ostrel::Time now) { return now.Add(interval); });
  };
  return Schedule(rec, [this, rec, delay] {
    mu_.AssertHeld();
    InsertLocked(rec, clock_.Now().Add(rollt_ + delay));
  });
}

std::uint32_t TimeWheel::AddTaskFixedInterval(ostrel::Value id, ostrel::Duration interval,
                                              TWRepeatFunc cb) {
  if (interval < ostrel::kSecond || interval < rollt_) {
    ostrel::PrintStderr(ostrel::Sprintf("interval must be > roll time[%s] and a second\n", rollt_));
    return 0;
  }
  TWTaskRecRef rec = NewRec(std::move(id));
  rec->cb_ = std::move(cb);
  // The added second keeps a run that came early from being planned again for the boundary
  // it has just served.
  const ostrel::Duration again = std::max(rollt_, ostrel::kSecond);
  rec->aftercall_ = [this, interval, again](const TWTaskRecRef& r) {
    Reinsert(r, [interval, again](ostrel::Time now) {
      return FixintervalOffsetTime(now.Add(again), interval, 1);
    });
  };
  return Schedule(rec, [this, rec, interval] {
    mu_.AssertHeld();
    InsertLocked(rec, FixintervalOffsetTime(clock_.Now().Add(rollt_), interval, 1));
  });
}

std::uint32_t TimeWheel::AddTaskEveryDayTime(ostrel::Value id, TWRepeatFunc cb, ostrel::Time t) {
  return AddTaskInterval(std::move(id), std::move(cb), 24 * ostrel::kHour, t);
}

template <class Match>
void TimeWheel::RemoveWhere(const Match& match) {
  std::vector<TWTaskRecRef> removed;  // destroyed after the lock is released
  ostrel::MutexLock lock(mu_);
  for (auto& slot : slots_) {
    for (auto* node = slot->Head()->Next(); node != slot->Tail();) {
      auto* next = node->Next();
      if (match(*node->Value)) {
        node->Value->removed_ = true;
        slot->Remove(node);
        removed.push_back(std::move(node->Value));
        node->release2Pool();
      }
      node = next;
    }
  }
  for (const TWTaskRecRef& rec : handing_over_) {
    if (match(*rec)) rec->removed_ = true;
  }
  for (Pending& p : pending_) {
    if (match(*p.rec)) p.rec->removed_ = true;
  }
}

void TimeWheel::RemoveByID(const ostrel::Value& id, ostrel::WaitGroup* wg) {
  RemoveWhere([&id](const TWTaskRec& rec) { return rec.id_ == id; });
  if (wg != nullptr) wg->Done();
}

void TimeWheel::RemoveByHandle(std::uint32_t handle, ostrel::WaitGroup* wg) {
  RemoveWhere([handle](const TWTaskRec& rec) { return rec.handle_ == handle; });
  if (wg != nullptr) wg->Done();
}

void TimeWheel::RemoveByHandleAndWait(std::uint32_t handle) {
  ostrel::WaitGroup wg;
  wg.Add(1);
  RemoveByHandle(handle, &wg);
  wg.Wait();
}

std::int64_t TimeWheel::TaskCount() const {
  ostrel::MutexLock lock(mu_);
  std::int64_t n = 0;
  for (const auto& slot : slots_)
    n += slot->Count();
  for (const Pending& p : pending_)
    n += p.rec->removed_ ? 0 : 1;
  return n;
}

}  // namespace goutils::utils
