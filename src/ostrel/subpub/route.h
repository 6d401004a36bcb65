// Topic levels and filter matching of the topic routers: "/" separates levels, a whole
// level "+" stands for one level and a whole level "#" for all the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::subpub {

using RouteLevels = std::vector<std::string>;

// Splits at every "/": the empty text is one empty level, "a//b" three levels.
RouteLevels ParseRoute(std::string_view text);

// Whether the filter's levels take in the topic's levels.
bool RouteIncludesTopic(const RouteLevels& filter, const RouteLevels& topic);

}  // namespace ostrel::subpub
