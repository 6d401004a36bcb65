// Subscribe: publish/subscribe on slash-separated routes, where the level "+" stands for
// any one level and "#" for all the rest. Each publication finds its routes through a level
// index of the routes, so nothing is kept per topic and subscribing never walks topics.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/subpub/route_table.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace ostrel::subpub {

class Subscribe final : public Object, public ISubPub {
 public:
  // Publications are not dated: no topic keeps an entry that could idle. The clock is
  // taken for the callers that pass one.
  explicit Subscribe(Clock& clock = SystemClock());
  Subscribe(const Subscribe&) = delete;
  Subscribe& operator=(const Subscribe&) = delete;

  // Subscribes `id` to `route`; an empty route is ignored. Subscribing a route the session
  // already holds replaces its callback there. An empty callback throws Panic.
  void Sub(std::string_view id, std::string_view route, SubFunc fn) override;
  // As Sub, also for the empty route; returns the number of sessions on the route.
  int SubR(std::string_view id, std::string_view route, SubFunc fn);
  // False for the empty route or a route without an entry; true otherwise, also when `id`
  // did not hold it.
  bool Unsub(std::string_view id, std::string_view route) override;
  // As Unsub, also for the empty route; the sessions left on the route, -1 without entry.
  int UnsubR(std::string_view id, std::string_view route);
  // Calls each session whose routes match the topic once, in byte order of session ids,
  // with the callback of its earliest matching subscription. Leaves nothing behind.
  int Pub(std::string_view topic, int max, const Args& args) override;

  // Topics keep no entries, so these find nothing to remove: false and 0.
  bool ClosePubChannel(std::string_view topic);
  int CleanChannels();
  // Removes every route, and with it every session; never fails.
  Error Close();

  // "subtopic-n:%d, channel:%d, sess:%d" (no topic entries: channel is 0)
  std::string Status() const;
  // "topic:%d" then ",%s:%d" for each route in byte order, with its number of sessions.
  std::string StatusDetail() const;
  int TopicCount() const;
  int Count() const;
  int GetTopicSubCount(std::string_view route) const;

 private:
  mutable SharedMutex lk_;
  detail::RouteTable table_ PEX_GUARDED_BY(lk_);
};

std::shared_ptr<Subscribe> NewSubscribe(Clock& clock = SystemClock());

}  // namespace ostrel::subpub
