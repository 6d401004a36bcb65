// Gives back to the system the memory a burst of peers left free in the allocator and in the
// value library's caches, so the resident set returns near its rest once the peers are gone.
#pragma once

namespace goutils::dnet {

// Fixes the allocator's mmap and trim thresholds (1 MiB, 256 KiB), then once a second, on
// the default time wheel: gives back what the value library kept unused since the last
// second (lumic::ReleaseIdleMemory), and when the allocator holds more free memory than
// 16 MiB or a quarter of what is in use, whichever is more, trims it. Idempotent.
void StartMemoryReturn();

// Asks the next of those looks to trim whatever the allocator holds free, below the floor too:
// for a queue let go at once (a slow consumer's), which alone stays under it for good.
void ReturnMemorySoon();

}  // namespace goutils::dnet
