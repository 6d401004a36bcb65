// The sweep over the registered routers and its repeating task on a time wheel; routers
// are held weakly and dropped once destroyed.
#include "sp/sputils/channel_cleaner.h"

#include <algorithm>
#include <vector>

#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace sp::sputils {

struct ChannelCleaner::Registry {
  void Add(std::weak_ptr<ChannelCleanable> router) {
    ostrel::MutexLock lock(mu);
    // Routers made and destroyed between sweeps must not pile up here.
    if (routers.size() >= prune_at) PruneLocked();
    routers.push_back(std::move(router));
  }

  int Sweep() {
    std::vector<std::shared_ptr<ChannelCleanable>> live;
    {
      ostrel::MutexLock lock(mu);
      PruneLocked();
      live.reserve(routers.size());
      for (const auto& weak : routers) {
        if (auto router = weak.lock()) live.push_back(std::move(router));
      }
    }
    int freed = 0;
    for (const auto& router : live)
      freed += router->CleanChannels();
    return freed;
  }

  std::size_t Count() {
    ostrel::MutexLock lock(mu);
    PruneLocked();
    return routers.size();
  }

  void PruneLocked() PEX_REQUIRES(mu) {
    std::erase_if(routers, [](const auto& weak) { return weak.expired(); });
    prune_at = std::max<std::size_t>(64, routers.size() * 2);
  }

  ostrel::Mutex mu;
  std::vector<std::weak_ptr<ChannelCleanable>> routers PEX_GUARDED_BY(mu);
  std::size_t prune_at PEX_GUARDED_BY(mu) = 64;
};

ChannelCleaner::ChannelCleaner(goutils::utils::TimeWheel& wheel, ostrel::Duration interval)
    : wheel_(wheel), reg_(std::make_shared<Registry>()) {
  handle_ = wheel_.AddTaskInterval(
      ostrel::Value("sputils.channelcleaner"),
      [reg = reg_] {
        (void)reg->Sweep();  // the count only matters to callers of Sweep
        return true;
      },
      interval, ostrel::Time{});
}

ChannelCleaner::~ChannelCleaner() {
  if (handle_ != 0) wheel_.RemoveByHandleAndWait(handle_);
}

void ChannelCleaner::Add(std::weak_ptr<ChannelCleanable> router) {
  reg_->Add(std::move(router));
}

int ChannelCleaner::Sweep() {
  return reg_->Sweep();
}

std::size_t ChannelCleaner::RouterCount() const {
  return reg_->Count();
}

ChannelCleaner& DefaultChannelCleaner() {
  static ChannelCleaner* cleaner = new ChannelCleaner(goutils::utils::DefaultTimeWheel());
  return *cleaner;
}

}  // namespace sp::sputils
