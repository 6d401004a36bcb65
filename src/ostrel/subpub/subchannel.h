// Subchannel: publish/subscribe on exact topic texts. A publication reaches the sessions
// subscribed to that very topic; callbacks run on the publisher's thread, outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/string_hash.h"
#include "ostrel/subpub/sess_list.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace ostrel::subpub {

class Subchannel final : public Object, public ISubPub {
 public:
  // `clock` dates publications for CleanChannels.
  explicit Subchannel(Clock& clock = SystemClock()) : clock_(clock) {}
  Subchannel(const Subchannel&) = delete;
  Subchannel& operator=(const Subchannel&) = delete;

  // Subscribes `id` to `topic`, replacing its earlier callback there; an empty topic is
  // ignored. An empty callback throws Panic.
  void Sub(std::string_view id, std::string_view topic, SubFunc fn) override;
  // As Sub, also for the empty topic; returns the number of sessions on the topic.
  int SubR(std::string_view id, std::string_view topic, SubFunc fn);
  // False for the empty topic or a topic without an entry; true otherwise, also when `id`
  // was not subscribed. The last session's leaving removes the topic.
  bool Unsub(std::string_view id, std::string_view topic) override;
  // As Unsub, also for the empty topic; the sessions left on the topic, -1 without entry.
  int UnsubR(std::string_view id, std::string_view topic);
  int Pub(std::string_view topic, int max, const Args& args) override;

  // Removes the topic's entry when no session is left on it; true when it removed one.
  bool ClosePubChannel(std::string_view topic);
  // Removes the topics without sessions that nobody published on for over 600 seconds;
  // returns how many. Owners of long-lived instances call it from a periodic task.
  int CleanChannels();
  // Removes every topic without sessions; never fails.
  Error Close();

  // "subtopic-n:%d, channel:%d, alive:%d"
  std::string Status() const;
  int GetChannelCount() const;
  int GetChannelSessionCount(std::string_view topic) const;

 private:
  // One topic. Counted in channelAliveN from construction to destruction.
  struct Item {
    Item(std::string topic, std::atomic<std::int32_t>& alive);
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    std::string id;
    // Sessions by id; publishers walk the list they took while it is replaced.
    detail::SessList sesslst;
    std::atomic<std::int64_t> lastActivityT{0};
    std::atomic<std::int32_t>& alive;
  };

  Clock& clock_;
  std::atomic<std::int32_t> channelAliveN_{0};
  mutable SharedMutex lk_;
  StringMap<Item> channellst_ PEX_GUARDED_BY(lk_);
};

std::shared_ptr<Subchannel> NewSubchannel(Clock& clock = SystemClock());

}  // namespace ostrel::subpub
