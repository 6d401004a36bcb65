// The two records the host keeps of declaration loads: the warning list of failed loads
// (texts) and the change log of loaded declarations, 1024 entries each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace goutils::utils {
class SyncCycleList;
}  // namespace goutils::utils
namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

// One change-log record. The configuration text is kept as loaded, for filters and
// comparisons; listings show its masked form.
struct PlugConfRec : ostrel::Object {
  ostrel::Time t;  // local time at which the load began
  std::string id;
  std::string plugtype;
  std::string confstr;
  ostrel::Error err;
};

// Failed loads: "[time]加载插件出现异常:<declaration>", secrets masked.
goutils::utils::SyncCycleList& PlgWarningList();
// PlugConfRec objects, oldest first.
goutils::utils::SyncCycleList& PlgChangedList();

// Whether the change-log listing shows configuration texts (masked) instead of "****";
// off unless set.
bool PlgConfDisplay();
void SetPlgConfDisplay(bool on);

// Appends one object per change-log record whose id or masked configuration text holds
// `filter` (every record when it is empty), oldest first: "sn", "id", "type", "t", "conf"
// and, for a failed load, "err". Returns the number appended.
std::int64_t GetPlgChangedData(myproj::wrapper::SuperValue& array, std::string_view filter);

}  // namespace plg::plgbase
