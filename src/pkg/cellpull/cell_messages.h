// What the two cell-pull plug-ins share: messages filtered by a display level, kept in a
// list and logged, and the status pages 1, 97, 98 and the link page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ostrel/format.h"
#include "ostrel/value.h"
#include "plg/plgbase/plug_messages.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace pkg::cellpull {

inline constexpr std::int8_t kDefaultShowLvl = 2;

class LeveledMessages {
 public:
  // On the first call the list is made and the level set to 2; then `msgshowlvl` of the
  // configuration, when given, sets the level.
  void Configure(const myproj::wrapper::SuperValue& conf);
  void Drop() { messages_.Drop(); }
  std::int8_t ShowLvl() const { return show_lvl_.load(); }
  void SetShowLvl(std::int8_t lvl) { show_lvl_ = lvl; }

  // A message of a level below the display level is dropped.
  void Info(std::string_view plug_id, std::int8_t level, std::string_view text);
  void Warn(std::string_view plug_id, std::int8_t level, std::string_view text);

  // Types 1, 97, 98 and the link page; `status99` answers type 99. `list`, when given,
  // answers type 1 from the request document (else an empty list), and `list_link` is the
  // link page's target for it.
  ostrel::Value StatusPage(
      const ostrel::Args& args, const std::function<ostrel::Value()>& status99,
      const std::function<ostrel::Value(const myproj::wrapper::SuperValue&)>& list = nullptr,
      std::string_view list_link = "status?type=1&n=100&searchval=");

 private:
  void Log(std::string_view plug_id, std::int8_t level, std::int64_t log_level,
           std::string_view text);

  plg::plgbase::PlugMessages messages_;
  std::atomic<bool> configured_{false};
  std::atomic<std::int8_t> show_lvl_{kDefaultShowLvl};
};

}  // namespace pkg::cellpull
