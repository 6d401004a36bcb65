// The built-in plug-ins' message lists and patrol items.
#include "plg/plgbase/plug_messages.h"

#include <chrono>

#include "goutils/utils/logger.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/mask.h"

namespace plg::plgbase {

void PlugMessages::Ensure() {
  ostrel::MutexLock lock(mu_);
  if (!list_) list_ = goutils::utils::NewSyncCycleList();
}

void PlugMessages::Drop() {
  ostrel::MutexLock lock(mu_);
  list_.reset();
}

std::shared_ptr<goutils::utils::SyncCycleList> PlugMessages::List() const {
  ostrel::MutexLock lock(mu_);
  return list_;
}

void PlugMessages::Log(std::string_view plug_id, std::int64_t level, std::string_view text) {
  const std::string masked = ostrel::MaskSecrets(text);
  if (auto list = List()) list->PushMsg(masked);
  goutils::utils::GlobalLogger().Msgf(plug_id, level, "%s", masked);
}

void AddIdlePatrolItem(const ostrel::ObjectRef& plug) {
  // A full command queue only delays the idle item; nothing depends on it.
  (void)ostrel::gotask::DefaultPatrolTask().AddTask(
      ostrel::Value(plug), std::chrono::seconds(30),
      [](const ostrel::Value&, const ostrel::Args&) {});
}

void RemovePatrolItem(const ostrel::ObjectRef& plug) {
  (void)ostrel::gotask::DefaultPatrolTask().DelTask(ostrel::Value(plug));  // as above
}

}  // namespace plg::plgbase
