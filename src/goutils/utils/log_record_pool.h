// Records for logging calls from a pool: a record keeps the room its texts grew when it comes
// back, and the shared pointer's bookkeeping block comes from a pool too, so a steady stream of
// calls allocates nothing. The last reference to a record gives it back.
#pragma once

#include <memory>

#include "goutils/utils/log_record.h"

namespace goutils::utils {

// A cleared record (level 0, zero time, no call site, empty texts and bytes).
std::shared_ptr<LogRecord> NewPooledLogRecord();

}  // namespace goutils::utils
