// Subscribe: the route table, and the per-topic cache of the
// sessions each published topic reaches.
#include "ostrel/subpub/subscribe.h"

#include <utility>

#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/subpub/route.h"

namespace ostrel::subpub {

// A new topic's list, built once from all its sessions.
void Subscribe::ChannelItem::Rebuild() {
  std::vector<detail::SessEntryRef> entries;
  entries.reserve(sesslst.size());
  for (const auto& [sid, sess] : sesslst)
    entries.push_back(sess.e);
  lists = detail::SessList::FromSorted(entries);
}

void Subscribe::Sub(std::string_view id, std::string_view route, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  if (route.empty()) return;
  SubR(id, route, std::move(fn));
}

int Subscribe::SubR(std::string_view id, std::string_view route, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  WriterLock lock(lk_);
  auto rit = subTopiclst_.find(route);
  if (rit == subTopiclst_.end()) {
    rit = subTopiclst_.try_emplace(std::string(route)).first;
    rit->second.subtopic = ParseRoute(route);
  }
  SubTopicItem& sub = rit->second;
  // A route is held once per session: subscribing it again only replaces the callback.
  const bool held = !sub.sesslst.insert_or_assign(std::string(id), fn).second;
  detail::SessEntryRef e;
  for (auto& [topic, ch] : channellst_) {
    if (!RouteIncludesTopic(sub.subtopic, ch.matchTopic)) continue;
    auto [sit, made] = ch.sesslst.try_emplace(std::string(id));
    ChannelSubSession& sess = sit->second;
    if (made || !held) ++sess.refN;
    if (!made && !held) continue;
    if (!e) e = std::make_shared<const detail::SessEntry>(detail::SessEntry{std::string(id), fn});
    sess.e = e;
    ch.lists = ch.lists.With(e);
  }
  return static_cast<int>(sub.sesslst.size());
}

bool Subscribe::Unsub(std::string_view id, std::string_view route) {
  if (route.empty()) return false;
  return UnsubR(id, route) >= 0;
}

int Subscribe::UnsubR(std::string_view id, std::string_view route) {
  WriterLock lock(lk_);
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
        ch.lists = ch.lists.Without(id);
        ch.sesslst.erase(cit);
      }
    }
  }
  if (left == 0) subTopiclst_.erase(rit);
  return left;
}

int Subscribe::Pub(std::string_view topic, int max, const Args& args) {
  detail::SessList lst;
  bool found = false;
  {
    ReaderLock lock(lk_);
    auto it = channellst_.find(topic);
    if (it != channellst_.end()) {
      lst = it->second.lists;
      found = true;
      detail::TouchActivity(it->second.lastActivityT, clock_);
    }
  }
  if (!found) {
    WriterLock lock(lk_);
    auto it = channellst_.find(topic);
    if (it == channellst_.end()) {
      it = channellst_.try_emplace(std::string(topic), ParseRoute(topic)).first;
      ChannelItem& ch = it->second;
      for (const auto& [route, sub] : subTopiclst_) {
        if (!RouteIncludesTopic(sub.subtopic, ch.matchTopic)) continue;
        for (const auto& [sid, fn] : sub.sesslst) {
          auto [sit, made] = ch.sesslst.try_emplace(sid);
          if (made)
            sit->second.e = std::make_shared<const detail::SessEntry>(detail::SessEntry{sid, fn});
          ++sit->second.refN;
        }
      }
      ch.Rebuild();
    }
    lst = it->second.lists;
    detail::TouchActivity(it->second.lastActivityT, clock_);
  }
  return detail::CallSessList(lst, topic, max, args);
}

bool Subscribe::ClosePubChannel(std::string_view topic) {
  WriterLock lock(lk_);
  auto it = channellst_.find(topic);
  if (it == channellst_.end() || !it->second.sesslst.empty()) return false;
  channellst_.erase(it);
  return true;
}

int Subscribe::CleanChannels() {
  const std::int64_t now = clock_.Now().Unix();
  WriterLock lock(lk_);
  return static_cast<int>(std::erase_if(channellst_, [now](const auto& entry) {
    const ChannelItem& ch = entry.second;
    return ch.sesslst.empty() && detail::ChannelIdle(ch.lastActivityT.load(), now);
  }));
}

Error Subscribe::Close() {
  WriterLock lock(lk_);
  subTopiclst_.clear();
  // The sessions reached only through routes: with the routes gone no Unsub could ever
  // take them off the topics again.
  for (auto& [topic, ch] : channellst_) {
    ch.sesslst.clear();
    ch.lists = detail::SessList();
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
  ReaderLock lock(lk_);
  return Sprintf("subtopic-n:%d, channel:%d, sess:%d", subTopiclst_.size(), channellst_.size(),
                 CountLocked());
}

std::string Subscribe::StatusDetail() const {
  ReaderLock lock(lk_);
  std::string out = Sprintf("topic:%d", subTopiclst_.size());
  for (const auto& [route, sub] : subTopiclst_) {
    out += Sprintf(",%s:%d", route, sub.sesslst.size());
  }
  return out;
}

int Subscribe::TopicCount() const {
  ReaderLock lock(lk_);
  return static_cast<int>(subTopiclst_.size());
}

int Subscribe::Count() const {
  ReaderLock lock(lk_);
  return CountLocked();
}

int Subscribe::GetTopicSubCount(std::string_view route) const {
  ReaderLock lock(lk_);
  auto it = subTopiclst_.find(route);
  return it == subTopiclst_.end() ? 0 : static_cast<int>(it->second.sesslst.size());
}

std::shared_ptr<Subscribe> NewSubscribe(Clock& clock) {
  return std::make_shared<Subscribe>(clock);
}

}  // namespace ostrel::subpub
