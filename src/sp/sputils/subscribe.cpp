// Subscribe: the router's route table behind one lock, the channels of handles and named
// topics (read by publishers without a lock) and the clean-up of idle channels.
#include "sp/sputils/subscribe.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/panic.h"
#include "ostrel/subpub/route_table.h"
#include "ostrel/thread_annotations.h"
#include "sp/sputils/channel_cleaner.h"

namespace sp::sputils {
namespace {

namespace detail = ostrel::subpub::detail;

void CheckCallback(const SubFunc& fn) {
  if (!fn) throw ostrel::Panic("callback is nil");
}

}  // namespace

// Channels are kept for publish handles and for published topics that a filter names
// exactly; any other topic is matched against the filters' level index when it is
// published, so topics that peers pick leave nothing behind.
class Subscribe::State final : public ChannelCleanable, public std::enable_shared_from_this<State> {
 public:
  explicit State(ostrel::Clock& c)
      : clock(c), table([this](std::string_view topic) { return MakeChannel(topic); }) {}

  int CleanChannels() override;
  std::shared_ptr<detail::RouteChannel> MakeChannel(std::string_view topic);

  ostrel::Clock& clock;
  // Guards the table and every channel's membership fields.
  mutable ostrel::SharedMutex lk;
  detail::RouteTable table PEX_GUARDED_BY(lk);
};

// A channel and its handle. Membership changes under the router's write lock; publishers
// read the session list and the activity time without it.
class Subscribe::ChannelItem final : public detail::RouteChannel, public ChannelSubPublisher {
 public:
  ChannelItem(std::weak_ptr<State> owner_state, const State* owner_id, std::string_view topic,
              ostrel::Clock& clock)
      : RouteChannel(std::string(topic)),
        owner(std::move(owner_state)),
        owner_raw(owner_id),
        clock_(clock) {}

  int Pub(int max, const ostrel::Args& args) override {
    const detail::SessList snap = Sessions();
    detail::TouchActivity(lastActivityT, clock_);
    return detail::CallSessList(snap, id, max, args);
  }

  int Sub(std::string_view sid, SubFunc fn) override {
    CheckCallback(fn);
    const std::shared_ptr<State> st = owner.lock();
    if (!st) return SnapshotLen();
    ostrel::WriterLock lock(st->lk);
    st->table.AddDirect(*this, sid, std::move(fn));
    return SnapshotLen();
  }

  int Unsub(std::string_view sid) override {
    const std::shared_ptr<State> st = owner.lock();
    if (!st) return SnapshotLen();
    ostrel::WriterLock lock(st->lk);
    (void)st->table.RemoveDirect(*this, sid);  // a session never subscribed here changes nothing
    return SnapshotLen();
  }

  int SnapshotLen() const { return static_cast<int>(Sessions().size()); }

  const std::weak_ptr<State> owner;
  const State* const owner_raw;  // tells this router's channels from another's
  // Handles held; counted in refN too. Changed under the router's write lock.
  std::int32_t handles = 0;

 private:
  ostrel::Clock& clock_;
};

std::shared_ptr<detail::RouteChannel> Subscribe::State::MakeChannel(std::string_view topic) {
  return std::make_shared<ChannelItem>(weak_from_this(), this, topic, clock);
}

int Subscribe::State::CleanChannels() {
  const std::int64_t now = clock.Now().Unix();
  std::vector<std::shared_ptr<detail::RouteChannel>> idle;
  {
    ostrel::ReaderLock lock(lk);
    for (const auto& [topic, ch] : table.Channels()) {
      if (ch->refN <= 0 && detail::ChannelIdle(ch->lastActivityT.load(), now)) idle.push_back(ch);
    }
  }
  if (idle.empty()) return 0;
  int freed = 0;
  ostrel::WriterLock lock(lk);
  for (const auto& ch : idle) {
    if (table.FindChannel(ch->id) != ch.get()) continue;
    if (ch->refN > 0 || !ch->sesslst.empty()) continue;
    table.DropChannel(*ch, true);
    ++freed;
  }
  return freed;
}

Subscribe::Subscribe(ostrel::Clock& clock, ChannelCleaner* cleaner)
    : st_(std::make_shared<State>(clock)) {
  (cleaner ? *cleaner : DefaultChannelCleaner()).Add(st_);
}

Subscribe::~Subscribe() = default;

int Subscribe::Sub(std::string_view id, std::string_view filter, SubFunc fn) {
  CheckCallback(fn);
  if (filter.empty()) return 0;
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  return st.table.Sub(id, filter, std::move(fn));
}

std::pair<int, bool> Subscribe::Unsub(std::string_view id, std::string_view filter) {
  if (filter.empty()) return {-1, false};
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  return st.table.Unsub(id, filter);
}

int Subscribe::Pub(std::string_view topic, int max, const ostrel::Args& args) {
  State& st = *st_;
  detail::SessList sessions;  // the channel's, when the topic has one
  detail::SessLists matched;  // else those of the filters that match it
  bool named = false;
  {
    ostrel::ReaderLock lock(st.lk);
    if (detail::RouteChannel* ch = st.table.FindChannel(topic)) {
      sessions = ch->Sessions();
      detail::TouchActivity(ch->lastActivityT, st.clock);
    } else if (st.table.Filters().contains(topic)) {
      named = true;
    } else {
      st.table.Collect(topic, matched);
    }
  }
  if (named) {
    // A topic that a filter names keeps a channel from its first publication on.
    ostrel::WriterLock lock(st.lk);
    const std::shared_ptr<detail::RouteChannel> ch = st.table.GetChannel(topic);
    sessions = ch->Sessions();
    detail::TouchActivity(ch->lastActivityT, st.clock);
  }
  if (matched.View().empty()) return detail::CallSessList(sessions, topic, max, args);
  return detail::CallSessLists(matched.View(), topic, max, args);
}

ChannelSubPublisherRef Subscribe::CheckGetPubChannelAddRef(std::string_view topic) {
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  auto ch = std::static_pointer_cast<ChannelItem>(st.table.GetChannel(topic));
  ++ch->handles;
  ++ch->refN;
  return ch;
}

bool Subscribe::CheckClosePubChannelDecRef(const ChannelSubPublisherRef& handle) {
  auto* ch = dynamic_cast<ChannelItem*>(handle.get());
  State& st = *st_;
  if (ch == nullptr || ch->owner_raw != &st) return false;
  ostrel::WriterLock lock(st.lk);
  // A release with no handle left to give back changes nothing.
  if (ch->handles <= 0) return false;
  --ch->handles;
  if (--ch->refN != 0 || st.table.FindChannel(ch->id) != ch) return false;
  st.table.DropChannel(*ch, false);
  return true;
}

bool Subscribe::ClosePubChannel(std::string_view topic) {
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  detail::RouteChannel* ch = st.table.FindChannel(topic);
  if (ch == nullptr || !ch->sesslst.empty()) return false;
  st.table.DropChannel(*ch, true);
  return true;
}

int Subscribe::CleanChannels() {
  return st_->CleanChannels();
}

ostrel::Error Subscribe::Close() {
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  // Sessions that only filters led onto channels could never be taken off once the
  // filters are gone, so they leave with them.
  st.table.RemoveFilters();
  return nullptr;
}

std::string Subscribe::Status() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  return ostrel::Sprintf("subTopicN:%d, channel:%d, topicSessN:%d", st.table.Filters().size(),
                         st.table.Channels().size(), st.table.SessionCount());
}

std::string Subscribe::StatusDetail() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  std::string out = ostrel::Sprintf("topic:%d", st.table.Filters().size());
  for (const auto& [filter, f] : st.table.Filters())
    out += ostrel::Sprintf(",%s:%d", filter, f.sesslst.size());
  return out;
}

int Subscribe::GetTopicSubCount(std::string_view filter) const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  auto it = st.table.Filters().find(filter);
  return it == st.table.Filters().end() ? 0 : static_cast<int>(it->second.sesslst.size());
}

int Subscribe::TopicCount() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  return static_cast<int>(st.table.Filters().size());
}

int Subscribe::Count() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  return st.table.SessionCount();
}

std::unique_ptr<Subscribe> NewSubscribe(ostrel::Clock& clock, ChannelCleaner* cleaner) {
  return std::make_unique<Subscribe>(clock, cleaner);
}

}  // namespace sp::sputils
