// The runtime's texts for index and slice errors, thrown as Panic where an
// index or range is out of bounds.
#include "ostrel/bounds.h"

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace ostrel {

void PanicIndex(std::int64_t i, std::int64_t len) {
  throw Panic(Sprintf("runtime error: index out of range [%d] with length %d", i, len));
}

void PanicSliceCap(std::int64_t end, std::int64_t cap) {
  throw Panic(Sprintf("runtime error: slice bounds out of range [:%d] with capacity %d", end, cap));
}

void PanicSliceLen(std::int64_t end, std::int64_t len) {
  throw Panic(Sprintf("runtime error: slice bounds out of range [:%d] with length %d", end, len));
}

void PanicSliceOrder(std::int64_t start, std::int64_t end) {
  throw Panic(Sprintf("runtime error: slice bounds out of range [%d:%d]", start, end));
}

void PanicMakeSlice() {
  throw Panic("runtime error: makeslice: len out of range");
}

}  // namespace ostrel
