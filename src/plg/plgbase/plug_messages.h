// What the plug-ins share: the message list of their status page with the log line written
// beside each message and its display level, and the idle patrol item kept while configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {
class SyncCycleList;
}  // namespace goutils::utils

namespace plg::plgbase {

class PlugMessages {
 public:
  // Makes the list (1024 entries) when there is none.
  void Ensure();
  void Drop();
  std::shared_ptr<goutils::utils::SyncCycleList> List() const;
  // Logs the text (secrets masked) under the plug-in id at the level and, while the list
  // exists, pushes it time-stamped onto the list.
  void Log(std::string_view plug_id, std::int64_t level, std::string_view text);

  // The display level ("msgshowlvl"): a message of a lower level is dropped.
  std::int8_t ShowLvl() const { return show_lvl_.load(); }
  void SetShowLvl(std::int8_t lvl) { show_lvl_.store(lvl); }
  bool Shows(int level) const { return level >= show_lvl_.load(); }

 private:
  mutable ostrel::Mutex mu_;
  std::shared_ptr<goutils::utils::SyncCycleList> list_ PEX_GUARDED_BY(mu_);
  std::atomic<std::int8_t> show_lvl_{0};
};

// The patrol item keyed by the plug-in: every 30 seconds, doing nothing; a second add
// replaces it.
void AddIdlePatrolItem(const ostrel::ObjectRef& plug);
void RemovePatrolItem(const ostrel::ObjectRef& plug);

}  // namespace plg::plgbase
