// A group's queue and its drain flag, its counters and times, and the group's own texts:
// IDText, the one-line JSON String and the status block of the console.
#include "ostrel/gotask/grouptask/group_channel.h"

#include "ostrel/format.h"
#include "ostrel/gojson/json_builder.h"
#include "ostrel/gotask/grouptask/group_text.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace ostrel::gotask::grouptask {

GroupTaskChannel::GroupTaskChannel(Value id, std::int32_t max_queue_size, Clock& clock,
                                   std::atomic<std::int32_t>& live)
    : clock_(clock),
      live_(live),
      id_(std::move(id)),
      max_queue_size_(max_queue_size),
      last_activity_(clock.Now()),
      last_activity_mono_(clock.Mono()) {
  live_++;
}

GroupTaskChannel::~GroupTaskChannel() {
  live_--;
}

Error GroupTaskChannel::Push(TaskFunc&& fn, bool& notify) {
  if (queue_size_.fetch_add(1) + 1 > max_queue_size_) {
    queue_size_--;
    push_err_n_++;
    has_push_fail_task_.store(true);
    return Errorf("队列[%v]超过堆积数量[%d]！", id_, max_queue_size_);
  }
  data_queue_.Push(std::move(fn));
  // The record is queued before the flag is looked at: a drain that gives the flag up
  // afterwards sees the record when it looks at the queue again (ReclaimDrain).
  notify = scheduled_.exchange(1) == 0;
  return nullptr;
}

std::optional<TaskFunc> GroupTaskChannel::Pop() {
  std::optional<TaskFunc> rec = data_queue_.Pop();
  if (rec) queue_size_--;
  return rec;
}

bool GroupTaskChannel::ReclaimDrain() {
  scheduled_.store(0);
  if (data_queue_.Count() == 0) return false;
  // A push that came after the last pop: drain it here unless its own push has already
  // taken the flag and sent a notice.
  return scheduled_.exchange(1) == 0;
}

void GroupTaskChannel::BeginWork() {
  MutexLock lock(mu_);
  current_work_cnt_++;
}

void GroupTaskChannel::EndWork() {
  MutexLock lock(mu_);
  if (--current_work_cnt_ == 0) {
    last_activity_ = clock_.Now();
    last_activity_mono_ = clock_.Mono();
  }
}

void GroupTaskChannel::BeginExec(std::uint64_t goid) {
  MutexLock lock(mu_);
  last_exec_start_ = clock_.Now();
  last_exec_start_mono_ = clock_.Mono();
  last_goid_ = goid;
}

bool GroupTaskChannel::CheckTryCleanup(double seconds) const {
  if (queue_size_.load() > 0 || scheduled_.load() != 0) return false;
  MutexLock lock(mu_);
  if (current_work_cnt_ > 0 || last_activity_.IsZero()) return false;
  return std::chrono::duration<double>(clock_.Mono() - last_activity_mono_).count() > seconds;
}

Duration GroupTaskChannel::GetBusyDuration() const {
  if (busy_cnt_.load() == 0) return Duration::zero();
  MutexLock lock(mu_);
  return clock_.Mono() - last_exec_start_mono_;
}

bool GroupTaskChannel::IsAbnormal() const {
  return GetBusyDuration() > std::chrono::seconds(10);
}

std::string GroupTaskChannel::IDText() const {
  return GroupIDText(id_);
}

std::string GroupTaskChannel::String() const {
  std::int32_t work;
  {
    MutexLock lock(mu_);
    work = current_work_cnt_;
  }
  gojson::JSONBuilder b;
  b.ObjectBegin();
  std::string id(LeftStr(Sprintf("%v", id_), 32));
  if (!id.empty()) b.Add("id", id).Spliter();
  b.Add("current-work-n", Sprintf("%d/%d", work, 1)).Spliter();
  b.Add("remain", queue_size_.load()).Spliter();
  b.Add("push-err-n", push_err_n_.load());
  b.ObjectEnd();
  return std::string(b.String());
}

std::string GroupTaskChannel::StatusString() const {
  Duration busy = GetBusyDuration();
  MutexLock lock(mu_);
  std::string s = Sprintf("id: %s\n", IDText());
  if (last_goid_ != 0) s += Sprintf("lastgoid:%d\n", last_goid_);
  s += Sprintf("last_exec_start_t: %s (%d ms)\n", DateTimeString2(last_exec_start_),
               std::chrono::duration_cast<std::chrono::milliseconds>(busy).count());
  s += Sprintf("last_activity:%s\n", DateTimeString2(last_activity_));
  s += Sprintf("work: [%d], %d/%d(max)\n", busy_cnt_.load(), current_work_cnt_, 1);
  s += Sprintf("task: %d (remain), %d(push fail)\n", queue_size_.load(), push_err_n_.load());
  // No tag and no call stacks are recorded: their lines show empty texts.
  s += "tagstr:\n";
  if (has_push_fail_task_.load()) s += "last_push_fail_callstack:\n";
  return s;
}

}  // namespace ostrel::gotask::grouptask
