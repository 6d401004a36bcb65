// Counts the heap allocations of the benchmark process, so a benchmark can report how
// many one iteration makes.
#pragma once

#include <cstdint>

namespace pexbench {

// Allocations made by operator new since the process started.
std::uint64_t AllocCount();

}  // namespace pexbench
