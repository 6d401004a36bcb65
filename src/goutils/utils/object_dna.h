// Process-unique object numbers: serial numbers of plug-ins, endpoints, connections and
// slot holders, drawn from two atomic counters.
#pragma once

#include <cstdint>

namespace goutils::utils {

// 1, 2, 3, ... process-wide; wraps to 0 after 4294967295.
std::uint32_t NewObjectDNA();
// The same on a counter of its own, 64 bits wide.
std::uint64_t NewObjectDNA64();

}  // namespace goutils::utils
