// Gives back to the system the memory a burst of peers left free in the allocator, so the
// resident set returns near its rest once the peers are gone.
#pragma once

namespace goutils::dnet {

// Once a second, on the default time wheel: when the allocator holds more free memory than
// 16 MiB or a quarter of what is in use, whichever is more, it is trimmed. Idempotent.
void StartMemoryReturn();

}  // namespace goutils::dnet
