// Splitting topics into levels and walking a filter's levels against a topic's, level by
// level from the first.
#include "ostrel/subpub/route.h"

namespace ostrel::subpub {

RouteLevels ParseRoute(std::string_view text) {
  RouteLevels levels;
  for (;;) {
    const std::size_t slash = text.find('/');
    levels.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return levels;
    text.remove_prefix(slash + 1);
  }
}

bool RouteIncludesTopic(const RouteLevels& filter, const RouteLevels& topic) {
  for (std::size_t i = 0;; ++i) {
    if (i == filter.size()) return i == topic.size();
    // "#" takes whatever is left, nothing included, wherever the walk reaches it.
    if (filter[i] == "#") return true;
    if (i == topic.size()) return false;
    if (filter[i] != "+" && filter[i] != topic[i]) return false;
  }
}

}  // namespace ostrel::subpub
