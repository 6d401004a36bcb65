// What the cell-pull plug-ins share about their messages: the display level set by the
// configuration, and the status pages 1, 97, 98 and the link page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ostrel/value.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper
namespace plg::plgbase {
class PlgBase;
}  // namespace plg::plgbase

namespace pkg::cellpull {

// The display level before and at the first configuration.
inline constexpr std::int8_t kDefaultShowLvl = 2;

class LeveledMessages {
 public:
  // On the first call the plug-in's message list is made and its display level set to 2;
  // then `msgshowlvl` of the configuration, when given, sets the level.
  void Configure(plg::plgbase::PlgBase& plug, const myproj::wrapper::SuperValue& conf);

  // Types 1, 97, 98 and the link page of the plug-in; `status99` answers type 99. `list`,
  // when given, answers type 1 from the request document (else an empty list), and
  // `list_link` is the link page's target for it.
  static ostrel::Value StatusPage(
      plg::plgbase::PlgBase& plug, const ostrel::Args& args,
      const std::function<ostrel::Value()>& status99,
      const std::function<ostrel::Value(const myproj::wrapper::SuperValue&)>& list = nullptr,
      std::string_view list_link = "status?type=1&n=100&searchval=");

 private:
  std::atomic<bool> configured_{false};
};

}  // namespace pkg::cellpull
