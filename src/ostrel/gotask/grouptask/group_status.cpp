// The executor's status texts for the console: the report, one group's block and the
// filtered, busiest-first list of group blocks.
#include <algorithm>

#include "ostrel/format.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/gotask/grouptask/group_text.h"

namespace ostrel::gotask::grouptask {
namespace {

struct GroupStatusRow {
  GroupStatusKey key;
  GroupTaskChannel* group;
};

}  // namespace

std::string GroupTask::GroupStatus(const Value& group_id) const {
  std::shared_lock lock(channel_lk_);
  auto it = channel_map_.find(group_id);
  if (it == channel_map_.end()) return "NULL";
  return it->second->StatusString();
}

std::string GroupTask::DetailsEx2(bool all, int n, std::string_view searchval,
                                  std::string_view exclusive) const {
  std::shared_lock lock(channel_lk_);
  std::vector<GroupStatusRow> rows;
  for (const auto& [id, group] : channel_map_) {
    std::string id_text = group->IDText();
    if (!exclusive.empty() && id_text.find(exclusive) != std::string::npos) continue;
    if (!searchval.empty() && id_text.find(searchval) == std::string::npos) continue;
    std::int32_t queue_size = group->QueueSize();
    if (!all && searchval.empty() && queue_size <= 0 && group->BusyCnt() <= 0) continue;
    rows.push_back({{std::move(id_text), group->GetBusyDuration(), queue_size, group->PushErrN(),
                     group->HasPushFailTask()},
                    group.get()});
  }
  std::sort(rows.begin(), rows.end(), [](const GroupStatusRow& a, const GroupStatusRow& b) {
    return BusierGroupFirst(a.key, b.key);
  });
  std::size_t limit = n <= 0 ? rows.size() : std::min(rows.size(), static_cast<std::size_t>(n));
  std::string s;
  for (std::size_t i = 0; i < limit; i++) {
    if (i > 0) s += "\r\n";
    s += Sprintf("%d\r\n", i + 1);
    s += rows[i].group->StatusString();
  }
  return s;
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
    std::lock_guard lock(msg_mu_);
    s += Sprintf("通道对象存活数:%d %s\r\n", channel_obj_cnt_.load(), latestcleanupmsg_);
  }
  s += "尚未执行完成任务组(最多罗列10组):\r\n";
  s += DetailsEx(false, 10);
  return s;
}

}  // namespace ostrel::gotask::grouptask
