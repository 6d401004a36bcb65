// The executor's status texts for the console: the report, one group's block and the
// filtered, busiest-first list of group blocks.
#include <vector>

#include "ostrel/format.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/gotask/grouptask/group_text.h"

namespace ostrel::gotask::grouptask {

std::string GroupTask::GroupStatus(const Value& group_id) const {
  ReaderLock lock(channel_lk_);
  auto it = channel_map_.find(group_id);
  if (it == channel_map_.end()) return "NULL";
  return it->second->StatusString();
}

std::string GroupTask::DetailsEx2(bool all, int n, std::string_view searchval,
                                  std::string_view exclusive) const {
  std::vector<GroupRef> groups;
  {
    ReaderLock lock(channel_lk_);
    groups.reserve(channel_map_.size());
    for (const auto& [id, group] : channel_map_)
      groups.push_back(group);
  }
  return GroupDetailsText(groups, all, n, searchval, exclusive);
}

std::string GroupTask::StatusString() const {
  bool started = started_.load();
  std::string s = is_terminated_.load() ? "状态:停止\r\n" : "状态:开启\r\n";
  s += Sprintf("组数量:%d\r\n", ChannelSize());
  if (started) s += Sprintf("线程池: %s\r\n", task_pool_->Status());
  s += Sprintf("任务投递队列: %d/%d\r\n", started ? post_task_chan_->Size() : 0,
               started ? notice_capacity_ : 0);
  s += Sprintf("当前任务:%d\r\n", taskcnt_.load());
  s += Sprintf("任务计数: pushfail:%d\r\n", pushfailcnt_.load());
  {
    MutexLock lock(msg_mu_);
    s += Sprintf("通道对象存活数:%d %s\r\n", channel_obj_cnt_.load(), latestcleanupmsg_);
  }
  s += "尚未执行完成任务组(最多罗列10组):\r\n";
  s += DetailsEx(false, 10);
  return s;
}

}  // namespace ostrel::gotask::grouptask
