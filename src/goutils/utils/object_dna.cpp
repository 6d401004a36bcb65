// The two object-number counters.
#include "goutils/utils/object_dna.h"

#include <atomic>

namespace goutils::utils {
namespace {
std::atomic<std::uint32_t> object_dna32{0};
std::atomic<std::uint64_t> object_dna64{0};
}  // namespace

std::uint32_t NewObjectDNA() {
  return object_dna32.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t NewObjectDNA64() {
  return object_dna64.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace goutils::utils
