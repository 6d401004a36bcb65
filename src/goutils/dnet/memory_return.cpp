// The periodic return of free memory: glibc keeps what a burst freed in its arenas for later,
// which after a few minutes of attack is gigabytes nobody will use, and the value library
// keeps caches and buffers for its next documents.
#include "goutils/dnet/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "goutils/utils/default_time_wheel.h"
#include "lumic/value.h"

namespace goutils::dnet {

namespace {

constexpr std::size_t kMinFreeToReturn = 16 << 20;

std::atomic<bool> return_soon{false};

// Fixed where glibc would move them: after a large block is freed it raises its mmap
// threshold to that block's size and its trim threshold to twice that, so each thread's
// arena then keeps up to that much at its top, and malloc_trim trims only the main arena's
// top. With them fixed, a block of 1 MiB or more is mapped by itself and unmapped when
// freed, and an arena gives back its top beyond 256 KiB as soon as it is freed.
constexpr int kMmapThreshold = 1 << 20;
constexpr int kTrimThreshold = 256 << 10;

// Gives back what the value library kept unused for a second, and trims the allocator when
// its free memory is worth it (reading the figures locks each arena briefly). Always true:
// the check repeats for the life of the process.
bool ReturnFreeMemory() {
  lumic::ReleaseIdleMemory();
  const struct mallinfo2 info = ::mallinfo2();
  if (return_soon.exchange(false) || info.fordblks > std::max(kMinFreeToReturn, info.uordblks / 4))
    ::malloc_trim(0);
  return true;
}

}  // namespace

void StartMemoryReturn() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // Nothing to act on: only the sanitizers' own allocators ignore them.
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // The default wheel takes every whole-second interval; nothing to report.
  (void)utils::AddTaskFxiedInterval(ostrel::Value("memory_return"), ostrel::kSecond,
                                    &ReturnFreeMemory);
}

void ReturnMemorySoon() {
  return_soon.store(true);
}

}  // namespace goutils::dnet
