// Time helpers: the time stamp text of messages, date-time texts, parsing with a default,
// and durations written as Go-style texts, times of day or a number with a unit word.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/time.h"

namespace ostrel {

// The zero point in time: year 1, January 1, 00:00:00 UTC.
inline constexpr Time ZeroTime{};
// The instant 1970-01-01 00:00:00 UTC in the local zone.
const Time& UnixZeroTime();

// The current local time as "2006-01-02 15:04:05": the time stamp of messages.
std::string NowString();
// The time in its own zone as "2006-01-02 15:04:05".
std::string DateTimeString(const Time& t);
// As DateTimeString, but "" for the zero instant.
std::string DateTimeString2(const Time& t);
// The text parsed by a reference-date layout, in `loc` when it names no zone; `def` for
// the empty text or a text that does not parse.
Time StrToTimeDef(std::string_view s, std::string_view layout, const Location* loc,
                  const Time& def);

// A duration text ("300ms", "-1.5h", "2h45m"), else a time of day as its distance from
// midnight ("08:30", "08:30:15", "0830", "8:30", "12"); 0 for anything else.
Duration ParseDuration(std::string_view s);
// A number and a unit word ("10", "500ms", "2 分钟", "1.5h", "3Day", "1y"); `def` when the
// number or the unit cannot be read. Results beyond the range of Duration saturate.
Duration ParseDurationEx(std::string_view s, Duration def);

}  // namespace ostrel
