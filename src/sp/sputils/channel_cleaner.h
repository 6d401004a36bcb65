// ChannelCleaner: frees, every minute, the idle channels that publications on new topics
// leave in the stream routers, so a peer that picks its own topics cannot grow them forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ostrel/time.h"

namespace goutils::utils {
class TimeWheel;
}

namespace sp::sputils {

// A router whose idle channels can be freed.
class ChannelCleanable {
 public:
  virtual ~ChannelCleanable() = default;
  // Frees the idle channels that nothing holds; how many.
  virtual int CleanChannels() = 0;
};

class ChannelCleaner {
 public:
  static constexpr ostrel::Duration kDefaultInterval = std::chrono::seconds(60);

  // Sweeps every `interval` as a repeating task of `wheel`, which must outlive the cleaner.
  explicit ChannelCleaner(goutils::utils::TimeWheel& wheel,
                          ostrel::Duration interval = kDefaultInterval);
  ChannelCleaner(const ChannelCleaner&) = delete;
  ChannelCleaner& operator=(const ChannelCleaner&) = delete;
  // Takes the task off the wheel; a sweep already under way finishes on its own.
  ~ChannelCleaner();

  // Adds a router to the sweeps; it leaves them by itself when it is destroyed.
  void Add(std::weak_ptr<ChannelCleanable> router);
  // Cleans every live router now; the number of channels freed.
  int Sweep();
  // Routers added and not yet seen destroyed.
  std::size_t RouterCount() const;

 private:
  // Shared with the wheel's task, which may still run once after the cleaner is gone.
  struct Registry;

  goutils::utils::TimeWheel& wheel_;
  std::shared_ptr<Registry> reg_;
  std::uint32_t handle_ = 0;
};

// The process's cleaner on the default time wheel, made on first use and never destroyed.
ChannelCleaner& DefaultChannelCleaner();

}  // namespace sp::sputils
