// The subscribe centre's listings and status texts: channel blocks, the busiest channels
// first, recent channels, the one-line form and the report by dispatch mode.
#include <algorithm>

#include "goutils/utils/subscribe_center.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

// The order of ChannelDetails: channels with subscribers first; among those, more refused
// posts first, and past 1024 refusals each, more accepted posts first.
bool SubscribeChannelDetailsLess(const SubscribeCenterChannel& a, const SubscribeCenterChannel& b) {
  bool a_subs = a.SubscribeCount() > 0;
  bool b_subs = b.SubscribeCount() > 0;
  if (!a_subs || !b_subs) return a_subs && !b_subs;
  if (a.FailCnt() <= 1024 || b.FailCnt() <= 1024) return b.FailCnt() < a.FailCnt();
  return a.pushMonitor->CurrN.load() >= b.pushMonitor->CurrN.load();
}

}  // namespace

std::string SubscribeCenterChannel::StatusString() const {
  std::string s = "id:\t" + id_ + "\r\n";
  s += ostrel::Sprintf("sub-n:\t%d\r\n", SubscribeCount());
  s += "push:\t" + pushMonitor->SpeedIO() + "\r\n";
  s += "pop:\t" + popMonitor->SpeedIO() + "\r\n";
  s += ostrel::Sprintf("fail:\t%d\r\n", FailCnt());
  s += ostrel::Sprintf("lastdisp_t:\t%s\r\n", ostrel::DateTimeString2(LastDispTime()));
  s += ostrel::Sprintf("lastdisp_str:\t%s\r\n", LastDispStr());
  return s;
}

std::vector<std::pair<std::string, SubscribeCenterChannelRef>> SubscribeCenter::SortedChannels()
    const {
  std::vector<std::pair<std::string, SubscribeCenterChannelRef>> out;
  {
    ostrel::ReaderLock lock(list_mu_);
    out.assign(list_map_.begin(), list_map_.end());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<SubscribeCenterChannelRef> SubscribeCenter::ListChannelEx(
    const ChannelFilter& filter, const ChannelLess& less) const {
  std::vector<SubscribeCenterChannelRef> out;
  for (auto& [topic, ch] : SortedChannels()) {
    if (!filter || filter(topic, *ch)) out.push_back(std::move(ch));
  }
  if (less) {
    // The order callers give need not be a strict weak order: a merge sort stays in range.
    std::stable_sort(out.begin(), out.end(),
                     [&](const SubscribeCenterChannelRef& a, const SubscribeCenterChannelRef& b) {
                       return less(*a, *b);
                     });
  }
  return out;
}

std::vector<std::string> SubscribeCenter::GetChannelIDList() const {
  std::vector<std::string> out;
  for (auto& [topic, ch] : SortedChannels())
    out.push_back(topic);
  return out;
}

std::vector<std::string> SubscribeCenter::GetChannelIDListEx(ostrel::Duration d) const {
  ostrel::Time now = clock_.Now();
  std::vector<std::string> out;
  for (auto& [topic, ch] : SortedChannels()) {
    ostrel::Time last = ch->LastDispTime();
    if (!last.IsZero() && now.Sub(last) < d) out.push_back(topic);
  }
  return out;
}

int SubscribeCenter::ChannelCount() const {
  ostrel::ReaderLock lock(list_mu_);
  return static_cast<int>(list_map_.size());
}

std::pair<int, int> SubscribeCenter::ChannelCountEx() const {
  int live = 0;
  std::vector<std::pair<std::string, SubscribeCenterChannelRef>> channels = SortedChannels();
  for (const auto& [topic, ch] : channels) {
    if (ch->SubscribeCount() > 0) live++;
  }
  return {static_cast<int>(channels.size()), live};
}

std::string SubscribeCenter::String() const {
  return ostrel::Sprintf("SubscribeCenter-%p", static_cast<const void*>(this));
}

std::string SubscribeCenter::TaskGroupStatusString(std::string_view group_id) const {
  return InnerTask()->GroupStatus(ostrel::Value(group_id));
}

std::string SubscribeCenter::ChannelStatusString(std::string_view topic) const {
  SubscribeCenterChannelRef ch = LookupChannel(topic);
  return ch ? ch->StatusString() : "";
}

std::string SubscribeCenter::ChannelDetails(int n) const {
  std::string s;
  int printed = 0;
  for (const SubscribeCenterChannelRef& ch : ListChannelEx(nullptr, SubscribeChannelDetailsLess)) {
    if (printed > 0 && printed >= n) break;
    s += ch->StatusString() + "\r\n";
    printed++;
  }
  return s;
}

std::string SubscribeCenter::StatusSimple() const {
  auto [total, live] = ChannelCountEx();
  MultiGroupTaskRef task = InnerTask();
  if (task == DefaultWorkersRef()) {
    return ostrel::Sprintf("channel total/live(sub > 0):%d/%d", total, live);
  }
  return ostrel::Sprintf("channel total/live(sub > 0):%d/%d, task-warn:%s, task-worker:%s", total,
                         live, LastWarnTaskPush(), task->StatusSimpleString());
}

std::string SubscribeCenter::LatestChannel(ostrel::Duration d) const {
  ostrel::Time now = clock_.Now();
  std::vector<std::pair<std::string, SubscribeCenterChannelRef>> channels = SortedChannels();
  std::string s = ostrel::Sprintf("channel num:%d\r\n", channels.size());
  s += "latestChannel:\r\n";
  for (const auto& [topic, ch] : channels) {
    ostrel::Time last = ch->LastDispTime();
    int subs = ch->SubscribeCount();
    if ((!last.IsZero() && now.Sub(last) < d) || subs > 0) {
      s += ostrel::Sprintf("%s[%s], sub:%d\r\n", topic, ostrel::DateTimeString2(last), subs);
    }
  }
  return s;
}

std::string SubscribeCenter::StatusString() const {
  if (disp_mode_.load() != 0) return "task status:\r\n" + InnerTask()->StatusString();
  std::vector<std::pair<std::string, SubscribeCenterChannelRef>> channels = SortedChannels();
  std::string s = ostrel::Sprintf("channel num:%d\r\n", channels.size());
  s += "阻塞的分发通道:\r\n";
  for (const auto& [topic, ch] : channels) {
    if (ch->DispFlag() > 0) s += ch->LastDispStr() + "\r\n";
  }
  return s;
}

}  // namespace goutils::utils
