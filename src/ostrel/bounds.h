// Index and range checks that throw Panic with the runtime's texts, for the positions that
// must stop the caller instead of reading or writing out of bounds.
#pragma once

#include <cstdint>

namespace ostrel {

// "runtime error: index out of range [5] with length 3"
[[noreturn]] void PanicIndex(std::int64_t i, std::int64_t len);
// "runtime error: slice bounds out of range [:12] with capacity 8"
[[noreturn]] void PanicSliceCap(std::int64_t end, std::int64_t cap);
// "runtime error: slice bounds out of range [:12] with length 8"
[[noreturn]] void PanicSliceLen(std::int64_t end, std::int64_t len);
// "runtime error: slice bounds out of range [5:3]"
[[noreturn]] void PanicSliceOrder(std::int64_t start, std::int64_t end);
// "runtime error: makeslice: len out of range"
[[noreturn]] void PanicMakeSlice();

inline void CheckIndex(std::int64_t i, std::int64_t len) {
  if (i < 0 || i >= len) PanicIndex(i, len);
}

}  // namespace ostrel
