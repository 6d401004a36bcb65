// Subscribe: the route table behind one lock, publications matched against the routes'
// level index and delivered outside the lock.
#include "ostrel/subpub/subscribe.h"

#include <utility>

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace ostrel::subpub {

Subscribe::Subscribe(Clock& /*clock*/) {}

void Subscribe::Sub(std::string_view id, std::string_view route, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  if (route.empty()) return;
  SubR(id, route, std::move(fn));
}

int Subscribe::SubR(std::string_view id, std::string_view route, SubFunc fn) {
  if (!fn) throw Panic("xxx");
  WriterLock lock(lk_);
  return table_.Sub(id, route, std::move(fn));
}

bool Subscribe::Unsub(std::string_view id, std::string_view route) {
  if (route.empty()) return false;
  return UnsubR(id, route) >= 0;
}

int Subscribe::UnsubR(std::string_view id, std::string_view route) {
  WriterLock lock(lk_);
  return table_.Unsub(id, route).first;
}

int Subscribe::Pub(std::string_view topic, int max, const Args& args) {
  detail::SessLists lists;
  {
    ReaderLock lock(lk_);
    table_.Collect(topic, lists);
  }
  return detail::CallSessLists(lists.View(), topic, max, args);
}

bool Subscribe::ClosePubChannel(std::string_view /*topic*/) {
  return false;
}

int Subscribe::CleanChannels() {
  return 0;
}

Error Subscribe::Close() {
  WriterLock lock(lk_);
  table_.RemoveFilters();
  return nullptr;
}

std::string Subscribe::Status() const {
  ReaderLock lock(lk_);
  return Sprintf("subtopic-n:%d, channel:%d, sess:%d", table_.Filters().size(), 0,
                 table_.SessionCount());
}

std::string Subscribe::StatusDetail() const {
  ReaderLock lock(lk_);
  std::string out = Sprintf("topic:%d", table_.Filters().size());
  for (const auto& [route, f] : table_.Filters())
    out += Sprintf(",%s:%d", route, f.sesslst.size());
  return out;
}

int Subscribe::TopicCount() const {
  ReaderLock lock(lk_);
  return static_cast<int>(table_.Filters().size());
}

int Subscribe::Count() const {
  ReaderLock lock(lk_);
  return table_.SessionCount();
}

int Subscribe::GetTopicSubCount(std::string_view route) const {
  ReaderLock lock(lk_);
  auto it = table_.Filters().find(route);
  return it == table_.Filters().end() ? 0 : static_cast<int>(it->second.sesslst.size());
}

std::shared_ptr<Subscribe> NewSubscribe(Clock& clock) {
  return std::make_shared<Subscribe>(clock);
}

}  // namespace ostrel::subpub
