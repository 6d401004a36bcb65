// Day-number dates (days since 1899-12-30 local time, the fraction being the time of day)
// and the reader of the JSON date texts "Date(n)" and "/Date(n)/".
#pragma once

#include <string_view>

#include "ostrel/error.h"
#include "ostrel/time.h"

namespace tessaly {

// A day number: the integer part counts days since 1899-12-30 00:00:00 local time, the
// fraction is the part of a day (0.5 is noon).
struct TDateTime {
  double value = 0;

  constexpr TDateTime() = default;
  constexpr TDateTime(double v) : value(v) {}
  constexpr operator double() const { return value; }

  // The instant, in the local zone; whole milliseconds of the fraction are kept.
  ostrel::Time ToTime() const;
  // Sets this day number to the instant's (no special case for the zero time).
  void WrapTime2Self(ostrel::Time t);
};

// The instant 1899-12-30 00:00:00 local time, fixed when the process starts.
ostrel::Time DayNumberEpoch();

// The day number of an instant; the zero time gives 0.
TDateTime Time2DayTime(ostrel::Time t);

// Reads "Date(n)" or "/Date(n)/" (n in seconds up to 9 digits, else milliseconds, with an
// optional offset such as "+0800" after it) as an instant in the local zone.
ostrel::Result<ostrel::Time> ParserJsonTime(std::string_view text);

}  // namespace tessaly
