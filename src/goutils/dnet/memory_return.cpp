// The periodic trim of the allocator's free memory: glibc keeps what a burst freed in its
// arenas for later, which after a few minutes of attack is gigabytes nobody will use.
#include "goutils/dnet/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "goutils/utils/default_time_wheel.h"

namespace goutils::dnet {

namespace {

constexpr std::size_t kMinFreeToReturn = 16 << 20;

// Trims when the free memory is worth it; reading the figures locks each arena briefly.
// Always true: the check repeats for the life of the process.
bool ReturnFreeMemory() {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks > std::max(kMinFreeToReturn, info.uordblks / 4)) ::malloc_trim(0);
  return true;
}

}  // namespace

void StartMemoryReturn() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // The default wheel takes every whole-second interval; nothing to report.
  (void)utils::AddTaskFxiedInterval(ostrel::Value("memory_return"), ostrel::kSecond,
                                    &ReturnFreeMemory);
}

}  // namespace goutils::dnet
