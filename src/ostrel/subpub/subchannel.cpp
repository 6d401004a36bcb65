// Subchannel: the topic table, its session lists (replaced, never changed in place) and the
// clean-up of topics that lost their sessions.
#include "ostrel/subpub/subchannel.h"

#include <utility>

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace ostrel::subpub {

Subchannel::Item::Item(std::string topic, std::atomic<std::int32_t>& alive_count)
    : id(std::move(topic)), alive(alive_count) {
  alive.fetch_add(1);
}

Subchannel::Item::~Item() {
  alive.fetch_sub(1);
}

void Subchannel::Sub(std::string_view id, std::string_view topic, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  if (topic.empty()) return;
  SubR(id, topic, std::move(fn));
}

int Subchannel::SubR(std::string_view id, std::string_view topic, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  auto e =
      std::make_shared<const detail::SessEntry>(detail::SessEntry{std::string(id), std::move(fn)});
  WriterLock lock(lk_);
  auto it = channellst_.find(topic);
  if (it == channellst_.end()) {
    it = channellst_.try_emplace(std::string(topic), std::string(topic), channelAliveN_).first;
  }
  Item& item = it->second;
  item.sesslst = item.sesslst.With(std::move(e));
  return static_cast<int>(item.sesslst.size());
}

bool Subchannel::Unsub(std::string_view id, std::string_view topic) {
  if (topic.empty()) return false;
  return UnsubR(id, topic) >= 0;
}

int Subchannel::UnsubR(std::string_view id, std::string_view topic) {
  WriterLock lock(lk_);
  auto it = channellst_.find(topic);
  if (it == channellst_.end()) return -1;
  Item& item = it->second;
  item.sesslst = item.sesslst.Without(id);
  const int left = static_cast<int>(item.sesslst.size());
  if (left == 0) channellst_.erase(it);
  return left;
}

int Subchannel::Pub(std::string_view topic, int max, const Args& args) {
  detail::SessList lst;
  {
    ReaderLock lock(lk_);
    auto it = channellst_.find(topic);
    if (it == channellst_.end()) return 0;
    lst = it->second.sesslst;
    detail::TouchActivity(it->second.lastActivityT, clock_);
  }
  return detail::CallSessList(lst, topic, max, args);
}

bool Subchannel::ClosePubChannel(std::string_view topic) {
  WriterLock lock(lk_);
  auto it = channellst_.find(topic);
  if (it == channellst_.end() || !it->second.sesslst.empty()) return false;
  channellst_.erase(it);
  return true;
}

int Subchannel::CleanChannels() {
  const std::int64_t now = clock_.Now().Unix();
  WriterLock lock(lk_);
  return static_cast<int>(std::erase_if(channellst_, [now](const auto& entry) {
    const Item& item = entry.second;
    return item.sesslst.empty() && detail::ChannelIdle(item.lastActivityT.load(), now);
  }));
}

Error Subchannel::Close() {
  WriterLock lock(lk_);
  std::erase_if(channellst_, [](const auto& entry) { return entry.second.sesslst.empty(); });
  return nullptr;
}

std::string Subchannel::Status() const {
  ReaderLock lock(lk_);
  const int n = static_cast<int>(channellst_.size());
  return Sprintf("subtopic-n:%d, channel:%d, alive:%d", n, n, channelAliveN_.load());
}

int Subchannel::GetChannelCount() const {
  ReaderLock lock(lk_);
  return static_cast<int>(channellst_.size());
}

int Subchannel::GetChannelSessionCount(std::string_view topic) const {
  ReaderLock lock(lk_);
  auto it = channellst_.find(topic);
  return it == channellst_.end() ? 0 : static_cast<int>(it->second.sesslst.size());
}

std::shared_ptr<Subchannel> NewSubchannel(Clock& clock) {
  return std::make_shared<Subchannel>(clock);
}

}  // namespace ostrel::subpub
