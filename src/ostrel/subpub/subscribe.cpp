// Subscribe: the route table, and the per-topic cache of the
// sessions each published topic reaches.
#include "ostrel/subpub/subscribe.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/subpub/route.h"

namespace ostrel::subpub {

Subscribe::ChannelItem::ChannelItem(Levels topic)
    : matchTopic(std::move(topic)), lists(std::make_shared<detail::SessList>()) {}

void Subscribe::ChannelItem::Rebuild() {
  auto next = std::make_shared<detail::SessList>();
  next->idlst.reserve(sesslst.size());
  next->fnlst.reserve(sesslst.size());
  for (const auto& [sid, sess] : sesslst) {
    next->idlst.push_back(sid);
    next->fnlst.push_back(sess.fn);
  }
  lists = std::move(next);
}

void Subscribe::Sub(std::string_view id, std::string_view route, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  if (route.empty()) return;
  SubR(id, route, std::move(fn));
}

int Subscribe::SubR(std::string_view id, std::string_view route, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  std::unique_lock lock(lk_);
  auto rit = subTopiclst_.find(route);
  if (rit == subTopiclst_.end()) {
    rit = subTopiclst_.try_emplace(std::string(route)).first;
    rit->second.subtopic = ParseRoute(route);
  }
  SubTopicItem& sub = rit->second;
  // A route is held once per session: subscribing it again only replaces the callback.
  const bool held = !sub.sesslst.insert_or_assign(std::string(id), fn).second;
  for (auto& [topic, ch] : channellst_) {
    if (!RouteIncludesTopic(sub.subtopic, ch.matchTopic)) continue;
    auto [sit, made] = ch.sesslst.try_emplace(std::string(id));
    ChannelSubSession& sess = sit->second;
    if (made || held) sess.fn = fn;
    if (made || !held) ++sess.refN;
    if (made || held) ch.Rebuild();
  }
  return static_cast<int>(sub.sesslst.size());
}

bool Subscribe::Unsub(std::string_view id, std::string_view route) {
  if (route.empty()) return false;
  return UnsubR(id, route) >= 0;
}

int Subscribe::UnsubR(std::string_view id, std::string_view route) {
  std::unique_lock lock(lk_);
  auto rit = subTopiclst_.find(route);
  if (rit == subTopiclst_.end()) return -1;
  SubTopicItem& sub = rit->second;
  auto sit = sub.sesslst.find(id);
  const bool held = sit != sub.sesslst.end();
  if (held) sub.sesslst.erase(sit);
  const int left = static_cast<int>(sub.sesslst.size());
  // Only a route the session held counts in its topics' refN.
  if (held) {
    for (auto& [topic, ch] : channellst_) {
      if (!RouteIncludesTopic(sub.subtopic, ch.matchTopic)) continue;
      auto cit = ch.sesslst.find(id);
      if (cit == ch.sesslst.end()) continue;
      if (--cit->second.refN <= 0) {
        ch.sesslst.erase(cit);
        ch.Rebuild();
      }
    }
  }
  if (left == 0) subTopiclst_.erase(rit);
  return left;
}

int Subscribe::Pub(std::string_view topic, int max, const Args& args) {
  detail::SessListRef lst;
  {
    std::shared_lock lock(lk_);
    auto it = channellst_.find(topic);
    if (it != channellst_.end()) {
      lst = it->second.lists;
      detail::TouchActivity(it->second.lastActivityT, clock_);
    }
  }
  if (!lst) {
    std::unique_lock lock(lk_);
    auto it = channellst_.find(topic);
    if (it == channellst_.end()) {
      const std::size_t max = max_topics_.load();
      if (max > 0 && channellst_.size() >= max) ForgetOlderTopics();
      it = channellst_.try_emplace(std::string(topic), ParseRoute(topic)).first;
      ChannelItem& ch = it->second;
      for (const auto& [route, sub] : subTopiclst_) {
        if (!RouteIncludesTopic(sub.subtopic, ch.matchTopic)) continue;
        for (const auto& [sid, fn] : sub.sesslst) {
          auto [sit, made] = ch.sesslst.try_emplace(sid);
          if (made) sit->second.fn = fn;
          ++sit->second.refN;
        }
      }
      ch.Rebuild();
    }
    lst = it->second.lists;
    detail::TouchActivity(it->second.lastActivityT, clock_);
  }
  return detail::CallSessList(*lst, topic, max, args);
}

void Subscribe::ForgetOlderTopics() {
  std::vector<StringMap<ChannelItem>::iterator> entries;
  entries.reserve(channellst_.size());
  for (auto it = channellst_.begin(); it != channellst_.end(); ++it)
    entries.push_back(it);
  // Half of them at a time, so the cost of a scan is spread over as many new topics.
  const auto half = entries.begin() + static_cast<std::ptrdiff_t>((entries.size() + 1) / 2);
  std::nth_element(entries.begin(), half, entries.end(), [](const auto& a, const auto& b) {
    return a->second.lastActivityT.load() < b->second.lastActivityT.load();
  });
  for (auto it = entries.begin(); it != half; ++it)
    channellst_.erase(*it);
}

bool Subscribe::ClosePubChannel(std::string_view topic) {
  std::unique_lock lock(lk_);
  auto it = channellst_.find(topic);
  if (it == channellst_.end() || !it->second.sesslst.empty()) return false;
  channellst_.erase(it);
  return true;
}

int Subscribe::CleanChannels() {
  const std::int64_t now = clock_.Now().Unix();
  std::unique_lock lock(lk_);
  return static_cast<int>(std::erase_if(channellst_, [now](const auto& entry) {
    const ChannelItem& ch = entry.second;
    return ch.sesslst.empty() && detail::ChannelIdle(ch.lastActivityT.load(), now);
  }));
}

Error Subscribe::Close() {
  std::unique_lock lock(lk_);
  subTopiclst_.clear();
  // The sessions reached only through routes: with the routes gone no Unsub could ever
  // take them off the topics again.
  for (auto& [topic, ch] : channellst_) {
    if (ch.sesslst.empty()) continue;
    ch.sesslst.clear();
    ch.Rebuild();
  }
  return nullptr;
}

int Subscribe::CountLocked() const {
  int n = 0;
  for (const auto& [route, sub] : subTopiclst_)
    n += static_cast<int>(sub.sesslst.size());
  return n;
}

std::string Subscribe::Status() const {
  std::shared_lock lock(lk_);
  return Sprintf("subtopic-n:%d, channel:%d, sess:%d", subTopiclst_.size(), channellst_.size(),
                 CountLocked());
}

std::string Subscribe::StatusDetail() const {
  std::shared_lock lock(lk_);
  std::string out = Sprintf("topic:%d", subTopiclst_.size());
  for (const auto& [route, sub] : subTopiclst_) {
    out += Sprintf(",%s:%d", route, sub.sesslst.size());
  }
  return out;
}

int Subscribe::TopicCount() const {
  std::shared_lock lock(lk_);
  return static_cast<int>(subTopiclst_.size());
}

int Subscribe::Count() const {
  std::shared_lock lock(lk_);
  return CountLocked();
}

int Subscribe::GetTopicSubCount(std::string_view route) const {
  std::shared_lock lock(lk_);
  auto it = subTopiclst_.find(route);
  return it == subTopiclst_.end() ? 0 : static_cast<int>(it->second.sesslst.size());
}

std::shared_ptr<Subscribe> NewSubscribe(Clock& clock) {
  return std::make_shared<Subscribe>(clock);
}

}  // namespace ostrel::subpub
