// Replaces the global operator new with a counting one; the rest of the program is
// unchanged.
#include "common/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace pexbench {
namespace {
std::atomic<std::uint64_t> alloc_count{0};
}  // namespace

std::uint64_t AllocCount() {
  return alloc_count.load(std::memory_order_relaxed);
}

}  // namespace pexbench

void* operator new(std::size_t size) {
  pexbench::alloc_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
