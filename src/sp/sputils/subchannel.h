// Subchannel: the stream router of exact channel names, without wildcards. Channels are
// made by the first session and freed with the last; publishing never makes one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/string_hash.h"
#include "ostrel/subpub/sess_list.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace sp::sputils {

using ostrel::subpub::SubFunc;

class Subchannel {
 public:
  // `clock` dates publications.
  explicit Subchannel(ostrel::Clock& clock = ostrel::SystemClock());
  Subchannel(const Subchannel&) = delete;
  Subchannel& operator=(const Subchannel&) = delete;
  ~Subchannel();

  // Adds the session or replaces its callback; the sessions on the channel (1: the first).
  // An empty callback throws Panic "callback is nil" and changes nothing.
  int Sub(std::string_view id, std::string_view name, SubFunc fn);
  // Takes the session off: (sessions left, true) while some are left; (0, false) when the
  // last left and the channel was freed; (-1, false) without such a channel.
  std::pair<int, bool> Unsub(std::string_view id, std::string_view name);
  // Calls the channel's sessions with no lock held; how many accepted, 0 without channel.
  int Pub(std::string_view name, int max, const ostrel::Args& args);

  // Frees the channel when no session is on it.
  bool ClosePubChannel(std::string_view name);
  // Frees the channels without sessions idle for over 600 seconds; how many.
  int CleanChannels();
  // Frees every channel without sessions.
  ostrel::Error Close();

  // "subtopic-n:%d, channel:%d, alive:%d"
  std::string Status() const;
  int GetChannelSessionCount(std::string_view name) const;
  int GetChannelCount() const;

 private:
  struct Item {
    // Sessions by id; publishers walk the list they took while it is replaced.
    ostrel::subpub::detail::SessList sesslst;
    std::atomic<std::int64_t> lastActivityT{0};
    // Counts the channel as alive for as long as it or a publication on it lasts.
    std::shared_ptr<const void> alive;
  };

  void FreeLocked(std::string_view name) PEX_REQUIRES(lk_);

  ostrel::Clock& clock_;
  const std::shared_ptr<std::atomic<std::int32_t>> channelAliveN_;
  mutable ostrel::SharedMutex lk_;
  ostrel::StringMap<std::unique_ptr<Item>> channellst_ PEX_GUARDED_BY(lk_);
};

std::unique_ptr<Subchannel> NewSubchannel(ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace sp::sputils
