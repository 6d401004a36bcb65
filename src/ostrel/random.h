// The process-wide pseudo-random generator (seeded from the clock, for non-secret draws)
// and the system's secure random source (for ids and anything a peer must not guess).
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/error.h"

namespace ostrel {

// A pseudo-random number in [0, n); n must be positive. Locks itself.
std::int64_t RandInt63n(std::int64_t n);

// Fills `out` from the system's secure random source (getrandom).
Error SecureRandom(std::span<std::uint8_t> out);

}  // namespace ostrel
