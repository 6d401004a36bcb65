// Texts shared by both group executors: a group id as status texts show it, and the
// busiest-first, numbered lists of group blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace ostrel::gotask::grouptask {

// "NIL" without an id; a text cut to 64 characters; integers of the kinds int, int8, int32,
// int64, uint, uint8 and uint32 in decimal; floats as "%v"; anything else "type:value", cut
// to 64 characters.
std::string GroupIDText(const Value& id);

// What the order compares, read once per group so that a sort sees consistent values.
struct GroupStatusKey {
  std::string id_text;
  Duration busy{};
  std::int32_t queue_size = 0;
  std::int32_t push_err_n = 0;
  bool has_push_fail_task = false;
};

// Longer busy first; then groups holding records; then groups with refused pushes; then
// groups with a refused record; then the larger queue; then the smaller id text.
bool BusierGroupFirst(const GroupStatusKey& a, const GroupStatusKey& b);

// The status blocks of the groups (a range of group handles) whose id text holds searchval
// and not exclusive, busiest first, numbered from 1, at most n of them (n <= 0: all). Unless
// `all` or a search is given, only groups holding records or running one are listed.
template <class Handles>
std::string GroupDetailsText(const Handles& groups, bool all, int n, std::string_view searchval,
                             std::string_view exclusive) {
  using Group = decltype(std::to_address(*std::begin(groups)));
  std::vector<std::pair<GroupStatusKey, Group>> rows;
  for (const auto& handle : groups) {
    Group group = std::to_address(handle);
    std::string id_text = group->IDText();
    if (!exclusive.empty() && id_text.find(exclusive) != std::string::npos) continue;
    if (!searchval.empty() && id_text.find(searchval) == std::string::npos) continue;
    std::int32_t queue_size = group->QueueSize();
    if (!all && searchval.empty() && queue_size <= 0 && group->BusyCnt() <= 0) continue;
    rows.push_back({{std::move(id_text), group->GetBusyDuration(), queue_size, group->PushErrN(),
                     group->HasPushFailTask()},
                    group});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return BusierGroupFirst(a.first, b.first); });
  std::size_t limit = n <= 0 ? rows.size() : std::min(rows.size(), static_cast<std::size_t>(n));
  std::string s;
  for (std::size_t i = 0; i < limit; i++) {
    if (i > 0) s += "\r\n";
    s += Sprintf("%d\r\n", i + 1);
    s += rows[i].second->StatusString();
  }
  return s;
}

}  // namespace ostrel::gotask::grouptask
