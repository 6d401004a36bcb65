// Topic lists of the WebSocket topic protocol, on both sides: comma-separated, each item
// trimmed of blanks, CR, LF and tabs, empty items skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/strings.h"

namespace myproj::prjhttpws {

// Calls fn with each item in turn, without copying the list: a list from a client may hold
// hundreds of thousands of items.
template <class F>
void ForEachTopic(std::string_view list, F&& fn) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = ostrel::Trim(list.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

inline std::vector<std::string> SplitTopicList(std::string_view list) {
  std::vector<std::string> out;
  ForEachTopic(list, [&out](std::string_view item) { out.emplace_back(item); });
  return out;
}

}  // namespace myproj::prjhttpws
