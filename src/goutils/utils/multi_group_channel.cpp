// A group queue of the multi-group task executor: pushes against its limit, pops, work slots,
// the idle mark, the optional slot trace, and the group's own texts.
#include "goutils/utils/multi_group_channel.h"

#include <algorithm>
#include <chrono>

#include "goutils/utils/app_hooks.h"
#include "goutils/utils/json_builder.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/gotask/grouptask/group_text.h"
#include "ostrel/panic.h"
#include "ostrel/print_stderr.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

const ostrel::Value& NoGroupID() {
  static const ostrel::Value* none = new ostrel::Value();
  return *none;
}

std::int64_t WholeMillis(ostrel::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

const ostrel::Value& MultiGroupTaskRec::GetGroupID() const {
  return group_id_ != nullptr ? *group_id_ : NoGroupID();
}

void MultiGroupTaskRec::Close() {
  CallStack.clear();
  group_id_ = nullptr;
  Args.clear();
  Cb = nullptr;
  err_ = nullptr;
}

MultiGroupTaskChannel::MultiGroupTaskChannel(ostrel::Value id, std::int32_t max_queue_size,
                                             std::int32_t work_max_cnt, ostrel::Clock& clock,
                                             std::atomic<std::int32_t>& live)
    : clock_(clock),
      live_(live),
      id_(std::move(id)),
      max_queue_size_(max_queue_size),
      work_max_cnt_(work_max_cnt < 0 ? 1 : work_max_cnt),
      entry_info_(DebugMode.load() == 1 ? NewSyncCycleList() : nullptr),
      last_activity_(clock.Now()),
      last_activity_mono_(clock.Mono()) {
  if (entry_info_) entry_info_->ConfigMaxSize(20);
  live_++;
}

MultiGroupTaskChannel::~MultiGroupTaskChannel() {
  live_--;
}

template <class Entry>
bool MultiGroupTaskChannel::Append(Ring<Entry>& ring, Entry& entry) {
  // The count of pushes is written only under the queue's lock, so the limit test and the
  // append are one step and a push costs no further shared read-modify-write.
  const std::int64_t pushed = pushed_.load(std::memory_order_relaxed);
  if (pushed - taken_.load(std::memory_order_relaxed) >= max_queue_size_) return false;
  ring.items.emplace_back(std::move(entry));
  ring.peak = std::max(ring.peak, ring.items.size());
  pushed_.store(pushed + 1, std::memory_order_release);
  return true;
}

ostrel::Error MultiGroupTaskChannel::Push(MultiGroupTaskRec& rec) {
  if (state_.load() != 0) {
    push_err_n_++;
    return ostrel::Errorf("队列[%v]被标记为不可用,请重新进行压入！", id_);
  }
  rec.group_id_ = &id_;
  std::string stack = rec.CallStack;  // empty unless DebugMode is 1
  bool queued;
  {
    ostrel::MutexLock lock(queue_mu_);
    queued = Append(recs_, rec);
    if (queued) {
      ostrel::Closure marker;
      fns_.items.emplace_back(std::move(marker));
      fns_.peak = std::max(fns_.peak, fns_.items.size());
    }
  }
  if (queued) {
    if (!stack.empty()) {
      ostrel::MutexLock lock(mu_);
      last_push_callstack_ = std::move(stack);
    }
    return nullptr;
  }
  rec.group_id_ = nullptr;
  if (DebugMode.load() == 1 && rec.CallStack.empty()) rec.CallStack = ostrel::CurrentStackText();
  return Refused(rec.CallStack);
}

ostrel::Error MultiGroupTaskChannel::PushFunc(ostrel::Closure& fn, const std::string& stack) {
  if (state_.load() != 0) {
    push_err_n_++;
    return ostrel::Errorf("队列[%v]被标记为不可用,请重新进行压入！", id_);
  }
  bool queued;
  {
    ostrel::MutexLock lock(queue_mu_);
    queued = Append(fns_, fn);
  }
  if (queued) {
    if (!stack.empty()) {
      ostrel::MutexLock lock(mu_);
      last_push_callstack_ = stack;
    }
    return nullptr;
  }
  return Refused(DebugMode.load() == 1 && stack.empty() ? ostrel::CurrentStackText() : stack);
}

ostrel::Error MultiGroupTaskChannel::Refused(const std::string& stack) {
  push_err_n_++;
  {
    ostrel::MutexLock lock(mu_);
    last_push_fail_callstack_ = stack;
  }
  has_push_fail_task_.store(true);
  return ostrel::Errorf("队列[%v]超过堆积数量[%d]！", id_, max_queue_size_);
}

template <class T>
void MultiGroupTaskChannel::AfterTake(Ring<T>& ring) {
  if (!ring.items.empty()) return;
  if (ring.items.capacity() > kKeptRingSlots) {
    // A burst leaves a large ring behind: it is given back once no run of the queue has
    // needed a quarter of it for a second, so a group that keeps bursting keeps its room.
    const ostrel::MonoTime now = clock_.Mono();
    if (ring.peak * 4 > ring.items.capacity()) {
      ring.last_big_peak = now;
    } else if (now - ring.last_big_peak > std::chrono::seconds(1)) {
      ring.items.ShrinkIfEmpty(kKeptRingSlots);
    }
  }
  ring.peak = 0;
}

std::size_t MultiGroupTaskChannel::TakeBatch(Batch& out, std::size_t max) {
  ostrel::MutexLock lock(queue_mu_);
  const std::size_t n = std::min(max, fns_.items.size());
  for (std::size_t i = 0; i < n; i++) {
    ostrel::Closure& fn = fns_.items.front();
    if (!fn) {
      out.recs.push_back(std::move(recs_.items.front()));
      recs_.items.pop_front();
    }
    out.fns.push_back(std::move(fn));
    fns_.items.pop_front();
  }
  AfterTake(fns_);
  AfterTake(recs_);
  return n;
}

std::optional<MultiGroupTaskRec> MultiGroupTaskChannel::Pop() {
  Batch one;
  if (TakeBatch(one, 1) == 0) return std::nullopt;
  Taken();
  if (!one.recs.empty()) return std::move(one.recs.front());
  MultiGroupTaskRec rec;
  rec.group_id_ = &id_;
  rec.paramFunc = std::move(one.fns.front());
  rec.Cb = [](MultiGroupTaskRec& r) {
    if (auto* fn = std::get_if<MultiGroupTaskFunc>(&r.paramFunc); fn != nullptr && *fn) (*fn)();
  };
  return rec;
}

bool MultiGroupTaskChannel::HasQueued() const {
  ostrel::MutexLock lock(queue_mu_);
  return !fns_.items.empty();
}

bool MultiGroupTaskChannel::TryBeginWork() {
  if (QueueSize() == 0) return false;
  std::int32_t n = task_current_work_cnt_.load();
  do {
    std::int32_t max = work_max_cnt_.load();
    if (max != 0 && n >= max) return false;
  } while (!task_current_work_cnt_.compare_exchange_weak(n, n + 1));
  if (entry_info_) {
    Trace(ostrel::Sprintf("+[%d]tryBeginWork :%d (%d)", ostrel::GetCurrentGoRoutineID(), n + 1,
                          task_current_work_cnt_.load()));
  }
  return true;
}

bool MultiGroupTaskChannel::EndWork() {
  std::int32_t before;
  {
    // The last slot's activity time is set before the slot is given back, so whoever sees
    // the group idle also sees when it became so.
    ostrel::MutexLock lock(mu_);
    if (task_current_work_cnt_.load() == 1) {
      last_activity_ = clock_.Now();
      last_activity_mono_ = clock_.Mono();
    }
    before = task_current_work_cnt_.fetch_sub(1);
  }
  std::int32_t after = before - 1;
  if (entry_info_) {
    Trace(ostrel::Sprintf("-[%d]endWork : %d -> %d (%d)", ostrel::GetCurrentGoRoutineID(), before,
                          after, task_current_work_cnt_.load()));
  }
  if (after < 0) {
    std::string text;
    if (DebugMode.load() == 1 && entry_info_) {
      std::string info;
      entry_info_->Range([&](const ostrel::Args& entry) {
        info += ostrel::Sprintf("%v", entry.at(0)) + "\r\n";
        return true;
      });
      text = ostrel::Sprintf("[BUG][%v]endWork cnt err:%d, (%d), debuginfo \n %s\r\n", id_, after,
                             task_current_work_cnt_.load(), info);
    } else {
      text = ostrel::Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", id_, after,
                             task_current_work_cnt_.load());
    }
    ostrel::PrintStderr(text);
  }
  return true;
}

bool MultiGroupTaskChannel::TryMarkCleanup(double seconds) {
  if (QueueSize() > 0 || task_current_work_cnt_.load() > 0) return false;
  {
    ostrel::MutexLock lock(mu_);
    if (last_activity_.IsZero()) return false;
    if (std::chrono::duration<double>(clock_.Mono() - last_activity_mono_).count() <= seconds) {
      return false;
    }
  }
  std::int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return false;
  if (QueueSize() > 0) {
    state_.store(0);
    return false;
  }
  return true;
}

void MultiGroupTaskChannel::BeginExec(std::uint64_t goid) {
  task_current_busy_cnt_++;
  ostrel::MutexLock lock(mu_);
  last_exec_start_ = clock_.Now();
  last_exec_start_mono_ = clock_.Mono();
  last_goroute_id_ = goid;
}

void MultiGroupTaskChannel::Trace(std::string_view entry) {
  entry_info_->Push(ostrel::Value(entry));
}

ostrel::Duration MultiGroupTaskChannel::GetBusyDuration() const {
  if (task_current_busy_cnt_.load() == 0) return ostrel::Duration::zero();
  ostrel::MutexLock lock(mu_);
  return clock_.Mono() - last_exec_start_mono_;
}

bool MultiGroupTaskChannel::IsAbnormal() const {
  return GetBusyDuration() > std::chrono::seconds(10);
}

std::string MultiGroupTaskChannel::IDText() const {
  return ostrel::gotask::grouptask::GroupIDText(id_);
}

std::string MultiGroupTaskChannel::String() const {
  JSONBuilder b;
  b.ObjectBegin();
  std::string id(ostrel::LeftStr(ostrel::Sprintf("%v", id_), 32));
  if (!id.empty()) b.Add("id", ostrel::Value(id)).Spliter();
  b.Add("current-work-n", ostrel::Value::Int32(task_current_work_cnt_.load())).Spliter();
  b.Add("max-allow-work-n", ostrel::Value::Int32(work_max_cnt_.load())).Spliter();
  b.Add("remain", ostrel::Value::Int32(QueueSize())).Spliter();
  b.Add("push-err-n", ostrel::Value::Int32(push_err_n_.load()));
  b.ObjectEnd();
  return std::string(b.String());
}

std::string MultiGroupTaskChannel::StatusString() const {
  ostrel::Duration busy = GetBusyDuration();
  ostrel::MutexLock lock(mu_);
  std::string s = ostrel::Sprintf("id: %s\n", IDText());
  if (last_goroute_id_ != 0) s += ostrel::Sprintf("lastgoid:%d\n", last_goroute_id_);
  s += ostrel::Sprintf("last_exec_start_t: %s (%d ms)\n", ostrel::DateTimeString2(last_exec_start_),
                       WholeMillis(busy));
  s += ostrel::Sprintf("last_activity:%s\n", ostrel::DateTimeString2(last_activity_));
  s += ostrel::Sprintf("work: [%d], %d/%d(max)\n", task_current_busy_cnt_.load(),
                       task_current_work_cnt_.load(), work_max_cnt_.load());
  s += ostrel::Sprintf("task: %d (remain), %d(push fail)\n", QueueSize(), push_err_n_.load());
  // No component sets a tag: the line shows the empty text.
  s += "tagstr:\n";
  if (has_push_fail_task_.load()) {
    s += ostrel::Sprintf("last_push_fail_callstack:%s\n", last_push_fail_callstack_);
  }
  if (!last_push_callstack_.empty()) {
    s += ostrel::Sprintf("last_push_callstack:%s\n", last_push_callstack_);
  }
  return s;
}

std::string MultiGroupTaskChannel::SimpleStatus() const {
  ostrel::Duration busy = GetBusyDuration();
  std::uint64_t goid;
  {
    ostrel::MutexLock lock(mu_);
    goid = last_goroute_id_;
  }
  return ostrel::Sprintf("work: %d/%d(max), task(remain/fail/total):%d/%d/%d, goid:%d(%d ms)",
                         task_current_work_cnt_.load(), work_max_cnt_.load(), QueueSize(),
                         push_err_n_.load(), PushCnt(), goid, WholeMillis(busy));
}

}  // namespace goutils::utils
