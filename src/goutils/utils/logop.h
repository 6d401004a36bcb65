// The level filter of log writers: which records a writer with a filter operator and level
// lets through.
#pragma once

#include <cstdint>

namespace goutils::utils {

// Operator 1: levels equal; 2: record level at least the filter level; 3: at most; any
// other operator passes everything.
inline bool IsFilter(int op, std::int64_t filter_level, std::int64_t record_level) {
  switch (op) {
    case 1:
      return record_level == filter_level;
    case 2:
      return record_level >= filter_level;
    case 3:
      return record_level <= filter_level;
    default:
      return true;
  }
}

}  // namespace goutils::utils
