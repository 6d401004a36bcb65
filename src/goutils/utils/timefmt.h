// Time texts for ids, status pages and messages, the time placeholders of file names and
// URLs, calendar helpers for cron and the alignment of times to fixed intervals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/time.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {

// yyMMddHHmmss of the current local time.
std::string NowIDString();
// yyMMddHHmmss.
std::string DateTimeIDString(ostrel::Time t);
// yyyy-MM-dd.
std::string DateString(ostrel::Time t);
// yyyy-MM-dd HH:mm:ss with ".mmm" milliseconds, trailing zeros removed; empty for the zero time.
std::string DateTimeString3(ostrel::Time t);
// MMdd HH:mm:ss; empty for the zero time.
std::string DateTimeStringForShortShow(ostrel::Time t);
// The day of the year as three digits, "001" to "366".
std::string DayOfYear(ostrel::Time t);
// The hour as a letter, "a" (0) to "x" (23), and in upper case.
std::string ToHourChr(ostrel::Time t);
std::string ToHourChrUpcase(ostrel::Time t);

// "1h1m1s", "45s", "1.5ms", "-1m30s": whole seconds from one second on.
std::string DurationStr(ostrel::Duration d);
// "1天 1时 1分 1秒"; "0秒" for 0 and the empty text for a negative count.
std::string HumanTimeStr(std::int64_t seconds);
// HumanTimeStr of the duration's whole seconds.
std::string HumanDuration(ostrel::Duration d);

bool IsLeapYear(int year);
// Days in the month, 0 for a month outside 1 to 12.
int GetMonthDayN(int year, int month);
// The following month as (year, month).
std::pair<int, int> NextMonthYM(int year, int month);

// The zero time, or a time whose whole Unix seconds are at or before the Unix epoch.
bool TimeIsUnixZero(ostrel::Time t);
// The instant of t in the location that `reference` chooses: local for ZeroTime and
// UnixZeroTime(), UTC for other zero or pre-epoch references, else the reference's own.
ostrel::Time LocationCopy(ostrel::Time t, ostrel::Time reference);
// The start of the slot of `interval` (counted from the Unix epoch) that holds t, moved by n
// slots, in t's location as LocationCopy chooses it. An interval below one second cannot
// make slots: t comes back unchanged.
ostrel::Time FixintervalOffsetTime(ostrel::Time t, ostrel::Duration interval, std::int64_t n);

// The text with every time placeholder ($yyyy$, #mm#, $doy$, $hc$, $qu$, ...) replaced by the
// field of t in t's own location.
std::string ParseTimeFmt(std::string_view text, ostrel::Time t);

}  // namespace goutils::utils
