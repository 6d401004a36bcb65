// Reading the data files of the utility plug-ins (region and match tables) with a size
// bound, so a runaway file cannot take the process's memory.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/error.h"

namespace plg::plgutils {

// The largest data file a utility plug-in reads, as the HTTP client's largest reply.
inline constexpr std::int64_t kMaxDataFileBytes = std::int64_t{64} << 20;

// The whole file; an error when it cannot be opened or read, or is larger than max_bytes.
ostrel::Result<std::string> ReadDataFile(const std::string& file_name,
                                         std::int64_t max_bytes = kMaxDataFileBytes);

}  // namespace plg::plgutils
