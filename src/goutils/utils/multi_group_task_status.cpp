// The executor's status texts for the console and the plug-ins' pages: the report and its
// one-line form, one group's block and line, the busiest-first list of groups and the check
// for a group busy too long.
#include <chrono>

#include "goutils/utils/multi_group_channel.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/task_pool.h"
#include "ostrel/blocking_queue.h"
#include "ostrel/format.h"
#include "ostrel/gotask/grouptask/group_text.h"

namespace goutils::utils {

std::string MultiGroupTask::GroupStatus(const ostrel::Value& group_id) const {
  auto [group, found] = groups_.Load(group_id);
  return found ? group->StatusString() : "NULL";
}

std::string MultiGroupTask::GroupSimpleStatus(const ostrel::Value& group_id) const {
  auto [group, found] = groups_.Load(group_id);
  return found ? group->SimpleStatus() : "NULL";
}

ostrel::Error MultiGroupTask::CheckAbnormal() const {
  for (const MultiGroupChannelRef& group : Groups()) {
    ostrel::Duration busy = group->GetBusyDuration();
    if (busy > std::chrono::seconds(10)) {
      return ostrel::Errorf("[%s]执行超时(%d)ms", group->IDText(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(busy).count());
    }
  }
  return nullptr;
}

std::string MultiGroupTask::DetailsEx2(bool all, int n, std::string_view searchval,
                                       std::string_view exclusive) const {
  return ostrel::gotask::grouptask::GroupDetailsText(Groups(), all, n, searchval, exclusive);
}

MultiGroupTask::Type2Parts MultiGroupTask::Type2Snapshot() const {
  ostrel::MutexLock lock(pool_mu_);
  return {task_pool_, post_task_chan_, notice_capacity_};
}

std::string MultiGroupTask::StatusString() const {
  const int work_type = work_type_.load();
  std::string s = is_terminated_.load() ? "状态:停止\r\n" : "状态:开启\r\n";
  s += ostrel::Sprintf("组数量:%d\r\n", channel_size_.load());
  s += ostrel::Sprintf("信号组数量:%d, 信号数量:%d\r\n", SignGroupCount(), SignCount());
  if (work_type == 2) {
    auto [pool, chan, capacity] = Type2Snapshot();
    if (pool) s += ostrel::Sprintf("线程池: %s\r\n", pool->Status());
    s += ostrel::Sprintf("任务投递队列: %d/%d\r\n", chan ? chan->Size() : 0, capacity);
  } else {
    s += ostrel::Sprintf("线程池:%d (%d->%d), type:%d\r\n", worker_num_.load(),
                         config_min_work_num_.load(), config_max_work_num_.load(), work_type);
  }
  s += ostrel::Sprintf("当前任务:%d\r\n", taskcnt_.load());
  s += ostrel::Sprintf("任务计数:push:%s, pop:%s, pushfail:%d\r\n", Monitor_push->Info(),
                       Monitor_Pop->Info(), pushfailcnt_.load());
  {
    ostrel::MutexLock lock(msg_mu_);
    s += ostrel::Sprintf("通道对象存活数:%d %s\r\n", channel_obj_cnt_.load(), latestcleanupmsg_);
  }
  s += "尚未执行完成任务组(最多罗列10组):\r\n";
  s += DetailsEx(false, 10);
  return s;
}

std::string MultiGroupTask::StatusSimpleString() const {
  const int work_type = work_type_.load();
  std::string s = ostrel::Sprintf("group:%d", channel_size_.load());
  if (work_type == 2) {
    auto [pool, chan, capacity] = Type2Snapshot();
    if (pool) s += ostrel::Sprintf(", workers[2]:%s", pool->Status());
    s += ostrel::Sprintf(", task:%d", taskcnt_.load());
    s += ostrel::Sprintf(", cmdpost-chan-size:%d/%d", chan ? chan->Size() : 0, capacity);
  } else {
    s += ostrel::Sprintf(", workers[%d]:%d (%d->%d)", work_type, worker_num_.load(),
                         config_min_work_num_.load(), config_max_work_num_.load());
    s += ostrel::Sprintf(", task:%d", taskcnt_.load());
  }
  s += ostrel::Sprintf(", push:%s, pop:%s, pushfail:%d", Monitor_push->Info(), Monitor_Pop->Info(),
                       pushfailcnt_.load());
  return s;
}

}  // namespace goutils::utils
