// Subscribe: publish/subscribe on slash-separated routes, where the level "+" stands for
// any one level and "#" for all the rest. Published topics cache the sessions they reach,
// so routes are matched only when a topic first appears or a route comes or goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/string_hash.h"
#include "ostrel/subpub/route.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/value.h"

namespace ostrel::subpub {

class Subscribe final : public Object, public ISubPub {
 public:
  // `clock` dates publications for CleanChannels.
  explicit Subscribe(Clock& clock = SystemClock()) : clock_(clock) {}
  Subscribe(const Subscribe&) = delete;
  Subscribe& operator=(const Subscribe&) = delete;

  // Subscribes `id` to `route`; an empty route is ignored. Subscribing a route the session
  // already holds replaces its callback there and on the topics the route reaches. An
  // empty callback throws Panic.
  void Sub(std::string_view id, std::string_view route, SubFunc fn) override;
  // As Sub, also for the empty route; returns the number of sessions on the route.
  int SubR(std::string_view id, std::string_view route, SubFunc fn);
  // False for the empty route or a route without an entry; true otherwise, also when `id`
  // did not hold it.
  bool Unsub(std::string_view id, std::string_view route) override;
  // As Unsub, also for the empty route; the sessions left on the route, -1 without entry.
  int UnsubR(std::string_view id, std::string_view route);
  // A session that several of its routes lead to is called once, with the callback of the
  // first of them. Every topic published keeps an entry until ClosePubChannel or
  // CleanChannels removes it.
  int Pub(std::string_view topic, int max, const Args& args) override;

  // At most n published topics keep an entry (0, the default: no bound). Publishing a new
  // topic while n are kept first forgets the half published longest ago: an entry only
  // caches whom its topic reaches, so a forgotten topic is matched again when next published.
  // Owners whose topics come from peers set it, as a wildcard route keeps every entry alive.
  void ConfigMaxTopics(std::size_t n) { max_topics_.store(n); }
  // Removes the topic's entry when no session is left on it; true when it removed one.
  bool ClosePubChannel(std::string_view topic);
  // Removes the topics without sessions that nobody published on for over 600 seconds;
  // returns how many. Owners of instances fed by peers call it from a periodic task, as
  // each new topic adds an entry.
  int CleanChannels();
  // Removes every route, and with them the sessions that topics reach; never fails.
  Error Close();

  // "subtopic-n:%d, channel:%d, sess:%d"
  std::string Status() const;
  // "topic:%d" then ",%s:%d" for each route in byte order, with its number of sessions.
  std::string StatusDetail() const;
  int TopicCount() const;
  int Count() const;
  int GetTopicSubCount(std::string_view route) const;

 private:
  using Levels = RouteLevels;

  struct SubTopicItem {
    Levels subtopic;
    std::map<std::string, SubFunc, std::less<>> sesslst;
  };
  // A session a topic reaches: refN counts its routes that match the topic, fn is the
  // callback it gave with the first of them.
  struct ChannelSubSession {
    int refN = 0;
    SubFunc fn;
  };
  struct ChannelItem {
    explicit ChannelItem(Levels topic);
    void Rebuild();

    Levels matchTopic;
    std::map<std::string, ChannelSubSession, std::less<>> sesslst;
    detail::SessListRef lists;
    std::atomic<std::int64_t> lastActivityT{0};
  };

  int CountLocked() const;
  // Under the write lock: forgets the older half of the entries.
  void ForgetOlderTopics();

  Clock& clock_;
  std::atomic<std::size_t> max_topics_{0};
  mutable std::shared_mutex lk_;
  StringMap<ChannelItem> channellst_;
  std::map<std::string, SubTopicItem, std::less<>> subTopiclst_;
};

std::shared_ptr<Subscribe> NewSubscribe(Clock& clock = SystemClock());

}  // namespace ostrel::subpub
