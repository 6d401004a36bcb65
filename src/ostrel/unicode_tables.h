// Unicode tables generated from Debian's unicode-data by scripts/gen-unicode-tables.
// Each table is sorted by its first code point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::unicode_data {

struct RuneRange {
  char32_t lo, hi;
};

// Code points lo..hi (every `stride`-th one) map to themselves plus `delta`.
struct CaseRange {
  char32_t lo, hi;
  std::int32_t stride;
  std::int32_t delta;
};

// Where simple case folding leads from `from` when it is not the case mappings' answer.
struct FoldPair {
  char32_t from, to;
};

extern const RuneRange kPrint[];
extern const std::size_t kPrintSize;
extern const RuneRange kLetter[];  // categories L*
extern const std::size_t kLetterSize;
extern const RuneRange kMark[];  // categories M*
extern const std::size_t kMarkSize;
extern const CaseRange kToLower[];
extern const std::size_t kToLowerSize;
extern const CaseRange kToUpper[];
extern const std::size_t kToUpperSize;
extern const FoldPair kFoldOrbit[];
extern const std::size_t kFoldOrbitSize;

}  // namespace ostrel::unicode_data
