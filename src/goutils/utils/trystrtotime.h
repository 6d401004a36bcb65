// TryStrToTime: reads the date and time forms found in configurations, requests and
// database rows, trying fixed forms in order.
#pragma once

#include <string_view>

#include "ostrel/time.h"

namespace goutils::utils {

// The time read by the first form that takes the whole text, as a wall-clock time in `loc`
// (the local zone when null); `def` for the empty text and when no form reads it. Forms:
// for 19-byte texts first yyyy-MM-dd HH:mm:ss, yyyy/MM/dd HH:mm:ss, yyyy-MM-dd/HH:mm:ss and
// yyyy MM dd HH mm ss; then yyyy-MM-dd HH:mm:ss[.fraction], yyyy-MM-ddTHH:mm:ssZ,
// yyyyMMddHHmmss, yyyy/MM/dd, yyyy-MM-dd, yyyyMMdd, HH:mm:ss and HH:mm. Seconds may carry a
// fraction after "." or ","; the time-only forms give that time on year 0, January 1.
ostrel::Time TryStrToTime(std::string_view text, const ostrel::Location* loc, ostrel::Time def);

}  // namespace goutils::utils
