// Topic publish/subscribe: the callback shape and the interfaces that Subchannel (exact
// topics) and Subscribe (routes with "+" and "#") both offer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/value.h"

namespace ostrel::subpub {

// Called with (session id, topic, published values); returns true when it accepted the
// publication. The texts and the values are lent for the call only.
using SubFunc = std::function<bool(std::string_view id, std::string_view topic, const Args& args)>;

class IPub {
 public:
  virtual ~IPub() = default;
  // Calls the subscribers of `topic`; returns how many accepted. With max > 0 no callback
  // is called once that many have accepted.
  virtual int Pub(std::string_view topic, int max, const Args& args) = 0;
};

class ISub {
 public:
  virtual ~ISub() = default;
  virtual void Sub(std::string_view id, std::string_view topic, SubFunc fn) = 0;
};

class IUnsub {
 public:
  virtual ~IUnsub() = default;
  virtual bool Unsub(std::string_view id, std::string_view topic) = 0;
};

class ISubA : public ISub, public IUnsub {};

class ISubPub : public IPub, public ISubA {};

// A topic's subscribers are kept only while the last publication is at most this old.
inline constexpr std::int64_t kChannelIdleSeconds = 600;

namespace detail {

// Stores the clock's current second as a topic's last publication. Concurrent publishers
// of one topic mostly find it already set and leave the cache line alone.
inline void TouchActivity(std::atomic<std::int64_t>& last, const Clock& clock) {
  const std::int64_t now = clock.Now().Unix();
  if (last.load(std::memory_order_relaxed) != now) last.store(now, std::memory_order_relaxed);
}

// Whether a topic last published at `last` (0: never) is idle at `now`.
inline bool ChannelIdle(std::int64_t last, std::int64_t now) {
  return last == 0 || now - last > kChannelIdleSeconds;
}

}  // namespace detail
}  // namespace ostrel::subpub
