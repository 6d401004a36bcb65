// Subscribe: the filter and channel tables, the per-channel session lists that publishers
// walk without a lock, and the publish handles of fixed topics.
#include "sp/sputils/subscribe.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/panic.h"
#include "ostrel/string_hash.h"
#include "ostrel/subpub/route.h"
#include "ostrel/subpub/sess_list.h"
#include "ostrel/thread_annotations.h"
#include "sp/sputils/channel_cleaner.h"

namespace sp::sputils {
namespace {

using ostrel::subpub::detail::SessEntry;
using ostrel::subpub::detail::SessEntryRef;
using ostrel::subpub::detail::SessList;

void CheckCallback(const SubFunc& fn) {
  if (!fn) throw ostrel::Panic("callback is nil");
}

}  // namespace

struct Subscribe::SubTopicItem {
  ostrel::subpub::RouteLevels subtopic;
  std::map<std::string, SubFunc, std::less<>> sesslst;
};

class Subscribe::State final : public ChannelCleanable, public std::enable_shared_from_this<State> {
 public:
  explicit State(ostrel::Clock& c) : clock(c) {}

  int CleanChannels() override;
  std::shared_ptr<ChannelItem> CheckCreateChannelLocked(std::string_view topic) PEX_REQUIRES(lk);
  void FreeChannelLocked(ChannelItem& ch) PEX_REQUIRES(lk);
  int CountLocked() const PEX_REQUIRES_SHARED(lk);

  ostrel::Clock& clock;
  // Guards both tables and every channel's membership fields.
  mutable ostrel::SharedMutex lk;
  ostrel::StringMap<std::shared_ptr<ChannelItem>> channellst PEX_GUARDED_BY(lk);
  std::map<std::string, SubTopicItem, std::less<>> subTopiclst PEX_GUARDED_BY(lk);
};

// A channel: its membership (sesslst, refN, matchTopic) changes under the router's write
// lock; the session list and activity time are atomics that handle publishers read
// lock-free. Each change of membership replaces the list with one that copies one path.
class Subscribe::ChannelItem final : public ChannelSubPublisher {
 public:
  // One session's place on the channel: refN counts its filters that match the channel
  // plus its direct subscriptions through a handle; e holds the callback it is called with.
  struct ChannelSubSession {
    std::int32_t refN = 0;
    SessEntryRef e;
  };

  ChannelItem(std::weak_ptr<State> owner_state, const State* owner_id, std::string topic,
              ostrel::Clock& clock)
      : owner(std::move(owner_state)),
        owner_raw(owner_id),
        id(std::move(topic)),
        matchTopic(ostrel::subpub::ParseRoute(id)),
        clock_(clock) {}

  int Pub(int max, const ostrel::Args& args) override {
    const SessList snap(lists.Load());
    ostrel::subpub::detail::TouchActivity(lastActivityT, clock_);
    return ostrel::subpub::detail::CallSessList(snap, id, max, args);
  }

  int Sub(std::string_view sid, SubFunc fn) override {
    CheckCallback(fn);
    const std::shared_ptr<State> st = owner.lock();
    if (!st) return SnapshotLen();
    ostrel::WriterLock lock(st->lk);
    AddSessionRef(sid, fn);
    return SnapshotLen();
  }

  int Unsub(std::string_view sid) override {
    const std::shared_ptr<State> st = owner.lock();
    if (!st) return SnapshotLen();
    ostrel::WriterLock lock(st->lk);
    RemoveSessionRef(sid);
    return SnapshotLen();
  }

  // The helpers below run under the router's write lock and keep the list in step with
  // sesslst, unless `list` is false (a new channel builds its list once, with Rebuild).
  void AddSessionRef(std::string_view sid, const SubFunc& fn, bool list = true) {
    auto [it, made] = sesslst.try_emplace(std::string(sid));
    ++it->second.refN;
    ++refN;
    if (!made) return;
    it->second.e = std::make_shared<const SessEntry>(SessEntry{std::string(sid), fn});
    if (list) lists.Store(SessList(lists.Load()).With(it->second.e).Root());
  }

  void RemoveSessionRef(std::string_view sid) {
    auto it = sesslst.find(sid);
    if (it == sesslst.end()) return;
    --refN;
    if (--it->second.refN > 0) return;
    lists.Store(SessList(lists.Load()).Without(sid).Root());
    sesslst.erase(it);
  }

  void ReplaceCallback(std::string_view sid, const SubFunc& fn) {
    auto it = sesslst.find(sid);
    if (it == sesslst.end()) return;
    it->second.e = std::make_shared<const SessEntry>(SessEntry{std::string(sid), fn});
    lists.Store(SessList(lists.Load()).With(it->second.e).Root());
  }

  void Rebuild() {
    std::vector<SessEntryRef> entries;
    entries.reserve(sesslst.size());
    for (const auto& [sid, sess] : sesslst)
      entries.push_back(sess.e);
    lists.Store(SessList::FromSorted(entries).Root());
  }

  void Free() {
    sesslst.clear();
    matchTopic.clear();
    lists.Store(nullptr);
  }

  int SnapshotLen() const { return static_cast<int>(SessList(lists.Load()).size()); }

  const std::weak_ptr<State> owner;
  const State* const owner_raw;  // tells this router's channels from another's
  const std::string id;
  ostrel::subpub::RouteLevels matchTopic;
  std::map<std::string, ChannelSubSession, std::less<>> sesslst;
  // Handles held plus the refN of every session entry; never below zero.
  std::int32_t refN = 0;
  ostrel::AtomicSnapshot<const ostrel::subpub::detail::SessNode> lists;
  std::atomic<std::int64_t> lastActivityT{0};

 private:
  ostrel::Clock& clock_;
};

std::shared_ptr<Subscribe::ChannelItem> Subscribe::State::CheckCreateChannelLocked(
    std::string_view topic) {
  auto it = channellst.find(topic);
  if (it != channellst.end()) return it->second;
  auto ch = std::make_shared<ChannelItem>(weak_from_this(), this, std::string(topic), clock);
  for (const auto& [filter, sub] : subTopiclst) {
    if (!ostrel::subpub::RouteIncludesTopic(sub.subtopic, ch->matchTopic)) continue;
    for (const auto& [sid, fn] : sub.sesslst)
      ch->AddSessionRef(sid, fn, false);  // one rebuild below covers every addition
  }
  ch->Rebuild();
  channellst.emplace(ch->id, ch);
  return ch;
}

void Subscribe::State::FreeChannelLocked(ChannelItem& ch) {
  channellst.erase(ch.id);
  ch.Free();
}

int Subscribe::State::CleanChannels() {
  const std::int64_t now = clock.Now().Unix();
  std::vector<std::shared_ptr<ChannelItem>> idle;
  {
    ostrel::ReaderLock lock(lk);
    for (const auto& [topic, ch] : channellst) {
      if (ch->refN <= 0 && ostrel::subpub::detail::ChannelIdle(ch->lastActivityT.load(), now))
        idle.push_back(ch);
    }
  }
  if (idle.empty()) return 0;
  int freed = 0;
  ostrel::WriterLock lock(lk);
  for (const auto& ch : idle) {
    auto it = channellst.find(ch->id);
    if (it == channellst.end() || it->second != ch) continue;
    if (ch->refN > 0 || !ch->sesslst.empty()) continue;
    FreeChannelLocked(*ch);
    ++freed;
  }
  return freed;
}

int Subscribe::State::CountLocked() const {
  int n = 0;
  for (const auto& [filter, sub] : subTopiclst)
    n += static_cast<int>(sub.sesslst.size());
  return n;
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
  auto rit = st.subTopiclst.find(filter);
  if (rit == st.subTopiclst.end()) {
    rit = st.subTopiclst.try_emplace(std::string(filter)).first;
    rit->second.subtopic = ostrel::subpub::ParseRoute(filter);
  }
  SubTopicItem& sub = rit->second;
  auto [sit, added] = sub.sesslst.try_emplace(std::string(id), fn);
  if (!added) sit->second = fn;
  for (auto& [topic, ch] : st.channellst) {
    if (!ostrel::subpub::RouteIncludesTopic(sub.subtopic, ch->matchTopic)) continue;
    // A session holds a filter once: subscribing it again only replaces the callback.
    if (added) {
      ch->AddSessionRef(id, fn);
    } else {
      ch->ReplaceCallback(id, fn);
    }
  }
  return static_cast<int>(sub.sesslst.size());
}

std::pair<int, bool> Subscribe::Unsub(std::string_view id, std::string_view filter) {
  if (filter.empty()) return {-1, false};
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  auto rit = st.subTopiclst.find(filter);
  if (rit == st.subTopiclst.end()) return {-1, false};
  SubTopicItem& sub = rit->second;
  auto sit = sub.sesslst.find(id);
  if (sit == sub.sesslst.end()) return {static_cast<int>(sub.sesslst.size()), false};
  sub.sesslst.erase(sit);
  const int left = static_cast<int>(sub.sesslst.size());
  for (auto& [topic, ch] : st.channellst) {
    if (!ostrel::subpub::RouteIncludesTopic(sub.subtopic, ch->matchTopic)) continue;
    ch->RemoveSessionRef(id);
  }
  if (left == 0) st.subTopiclst.erase(rit);
  return {left, true};
}

int Subscribe::Pub(std::string_view topic, int max, const ostrel::Args& args) {
  State& st = *st_;
  std::shared_ptr<ChannelItem> ch;
  SessList snap;
  {
    ostrel::ReaderLock lock(st.lk);
    auto it = st.channellst.find(topic);
    if (it != st.channellst.end()) {
      ch = it->second;
      snap = SessList(ch->lists.Load());
      ostrel::subpub::detail::TouchActivity(ch->lastActivityT, st.clock);
    }
  }
  if (!ch) {
    ostrel::WriterLock lock(st.lk);
    ch = st.CheckCreateChannelLocked(topic);
    snap = SessList(ch->lists.Load());
    ostrel::subpub::detail::TouchActivity(ch->lastActivityT, st.clock);
  }
  return ostrel::subpub::detail::CallSessList(snap, topic, max, args);
}

ChannelSubPublisherRef Subscribe::CheckGetPubChannelAddRef(std::string_view topic) {
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  auto ch = st.CheckCreateChannelLocked(topic);
  ++ch->refN;
  return ch;
}

bool Subscribe::CheckClosePubChannelDecRef(const ChannelSubPublisherRef& handle) {
  auto* ch = dynamic_cast<ChannelItem*>(handle.get());
  State& st = *st_;
  if (ch == nullptr || ch->owner_raw != &st) return false;
  ostrel::WriterLock lock(st.lk);
  // A release with no reference left to give back changes nothing.
  if (ch->refN <= 0 || --ch->refN != 0) return false;
  auto it = st.channellst.find(ch->id);
  if (it == st.channellst.end() || it->second.get() != ch) return false;
  st.channellst.erase(it);
  return true;
}

bool Subscribe::ClosePubChannel(std::string_view topic) {
  State& st = *st_;
  ostrel::WriterLock lock(st.lk);
  auto it = st.channellst.find(topic);
  if (it == st.channellst.end() || !it->second->sesslst.empty()) return false;
  const auto ch = it->second;
  st.FreeChannelLocked(*ch);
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
  for (const auto& [filter, sub] : st.subTopiclst) {
    for (auto& [topic, ch] : st.channellst) {
      if (!ostrel::subpub::RouteIncludesTopic(sub.subtopic, ch->matchTopic)) continue;
      for (const auto& [sid, fn] : sub.sesslst)
        ch->RemoveSessionRef(sid);
    }
  }
  st.subTopiclst.clear();
  return nullptr;
}

std::string Subscribe::Status() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  return ostrel::Sprintf("subTopicN:%d, channel:%d, topicSessN:%d", st.subTopiclst.size(),
                         st.channellst.size(), st.CountLocked());
}

std::string Subscribe::StatusDetail() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  std::string out = ostrel::Sprintf("topic:%d", st.subTopiclst.size());
  for (const auto& [filter, sub] : st.subTopiclst)
    out += ostrel::Sprintf(",%s:%d", filter, sub.sesslst.size());
  return out;
}

int Subscribe::GetTopicSubCount(std::string_view filter) const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  auto it = st.subTopiclst.find(filter);
  return it == st.subTopiclst.end() ? 0 : static_cast<int>(it->second.sesslst.size());
}

int Subscribe::TopicCount() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  return static_cast<int>(st.subTopiclst.size());
}

int Subscribe::Count() const {
  const State& st = *st_;
  ostrel::ReaderLock lock(st.lk);
  return st.CountLocked();
}

std::unique_ptr<Subscribe> NewSubscribe(ostrel::Clock& clock, ChannelCleaner* cleaner) {
  return std::make_unique<Subscribe>(clock, cleaner);
}

}  // namespace sp::sputils
