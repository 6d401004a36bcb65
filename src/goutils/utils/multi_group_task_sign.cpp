// Sign groups: registration and removal in the executor's sign tables, triggers posted as
// ordinary tasks, and the run of a group's members that admits one run at a time.
#include "goutils/utils/multi_group_task_sign.h"

#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/print_stderr.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {

bool MultiGroupTaskSignGroup::Add(std::shared_ptr<MultiGroupTaskSignRec> rec) {
  ostrel::Value id = rec->id;
  return !list_.LoadOrStore(id, std::move(rec)).second;
}

int MultiGroupTaskSignGroup::Execute(const MultiGroupTaskRec& rec) {
  std::int32_t expected = 0;
  if (!dispflag_.compare_exchange_strong(expected, 1)) {
    ostrel::MutexLock lock(mu_);
    if (clock_.Mono() - lastdisp_t_ > std::chrono::seconds(10)) {
      std::string text = ostrel::Sprintf("[%s][警告]信号组[%v]逻辑执行堵塞, lastdispinfo:%s\r\n",
                                         ostrel::NowString(), groupid_, lastdispstr_);
      ostrel::PrintStderr(text);
    }
    return -1;
  }
  struct GiveBack {
    std::atomic<std::int32_t>& flag;
    ~GiveBack() { flag.store(0); }
  } give_back{dispflag_};
  {
    ostrel::MutexLock lock(mu_);
    lastdisp_t_ = clock_.Mono();
    lastdispstr_ = ostrel::Sprintf("[%s] goid:%d, groupid:%v\r\n", ostrel::NowString(),
                                   ostrel::GetCurrentGoRoutineID(), groupid_);
  }
  int n = 0;
  list_.Range([&](const ostrel::Value& sign_id, const std::shared_ptr<MultiGroupTaskSignRec>& m) {
    {
      // Written before the call: a member that blocks is the last line of the warning.
      ostrel::MutexLock lock(mu_);
      lastdispstr_ += ostrel::Sprintf("  ->[%s]key:%v\r\n", ostrel::NowString(), sign_id);
    }
    if (m->cb) m->cb(rec.Args);
    n++;
    return true;
  });
  return n;
}

std::shared_ptr<MultiGroupTaskSignGroup> MultiGroupTask::CheckGetSignGroup(const ostrel::Value& id,
                                                                           bool create) {
  if (auto [group, ok] = sign_group_map_.Load(id); ok) return group;
  if (!create) return nullptr;
  return sign_group_map_.LoadOrStore(id, std::make_shared<MultiGroupTaskSignGroup>(id, clock_))
      .first;
}

bool MultiGroupTask::SignRegister(const ostrel::Value& sign_id, const ostrel::Value& sign_group_id,
                                  SignCallBack cb) {
  if (sign_map_.Contain(sign_id)) return false;
  auto rec = std::make_shared<MultiGroupTaskSignRec>(
      MultiGroupTaskSignRec{sign_id, sign_group_id, std::move(cb)});
  if (sign_map_.LoadOrStore(sign_id, rec).second) return false;
  CheckGetSignGroup(sign_group_id, true)->Add(std::move(rec));
  return true;
}

bool MultiGroupTask::SignUnRegister(const ostrel::Value& sign_id) {
  auto [rec, ok] = sign_map_.RemoveAndGet(sign_id);
  if (!ok) return false;
  std::shared_ptr<MultiGroupTaskSignGroup> group = CheckGetSignGroup(rec->groupid, false);
  if (!group) return false;
  group->Remove(sign_id);
  if (config_remove_flag.load() == 0 && group->Count() == 0) sign_group_map_.Remove(rec->groupid);
  return true;
}

bool MultiGroupTask::SignTrigger(const ostrel::Value& sign_group_id, SignReportFunc report,
                                 ostrel::Args values) {
  if (!CheckGetSignGroup(sign_group_id, false)) return false;
  MultiGroupTaskRec rec;
  rec.Args = std::move(values);
  rec.paramFunc = std::move(report);
  // The task runs on this executor, which is alive while it does.
  rec.Cb = [this](MultiGroupTaskRec& r) { OnSignTask(r); };
  // The answer says only that the group exists; a trigger that a full or stopped executor
  // refuses is lost, as its report.
  (void)PostTask(sign_group_id, std::move(rec));
  return true;
}

void MultiGroupTask::OnSignTask(MultiGroupTaskRec& rec) {
  std::shared_ptr<MultiGroupTaskSignGroup> group = CheckGetSignGroup(rec.GetGroupID(), false);
  if (!group) return;
  int n = group->Execute(rec);
  auto* report = std::get_if<SignReportFunc>(&rec.paramFunc);
  if (report != nullptr && *report) (*report)(group->GroupID(), n);
}

void MultiGroupTask::CleanUseless() {
  sign_group_map_.Range(
      [&](const ostrel::Value& id, const std::shared_ptr<MultiGroupTaskSignGroup>& group) {
        if (group->Count() == 0) sign_group_map_.Remove(id);
        return true;
      });
}

}  // namespace goutils::utils
