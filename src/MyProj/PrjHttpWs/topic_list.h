// Topic lists of the WebSocket topic protocol, on both sides: comma-separated, each item
// trimmed of blanks, CR, LF and tabs, empty items skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/strings.h"

namespace myproj::prjhttpws {

inline std::vector<std::string> SplitTopicList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = ostrel::Trim(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace myproj::prjhttpws
