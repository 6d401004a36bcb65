// GPS time arithmetic: weeks and seconds of week from 1980-01-06, GPS time now (UTC plus a
// fixed 18 s), the delay of an epoch, and placing a time of week near a reference time.
#pragma once

#include <cstdint>

#include "ostrel/time.h"

namespace goutils::gnss {

// GPS - UTC in seconds, the setting GetNowGPST applies (at millisecond precision).
double GpsUtcOffsetSeconds();
void SetGpsUtcOffsetSeconds(double seconds);

struct GpsWeekTime {
  std::int64_t Week = 0;
  double Seconds = 0;
};

// Week and seconds of week of t (taken as already on the GPS scale); the zero time is now.
GpsWeekTime ToGPSTime(const ostrel::Time& t);
// The instant t in UTC plus 18 s.
ostrel::Time UTC2GPSTime(const ostrel::Time& t);
// Now plus the GPS - UTC setting.
ostrel::Time GetNowGPST();
// Seconds from t to GetNowGPST(); 9999 for the zero time.
double RTKGPSDelaySecs(const ostrel::Time& t);
// Seconds into the GPS week of t.
double Time2GpsT(const ostrel::Time& t);
// The time of week `tow` (milliseconds) placed within half a week of `ref` (the zero time is
// now): the Sunday 00:00:00 UTC on or before ref's date plus tow, tow moved by a week when
// it lies more than half a week from ref's own time of week.
ostrel::Time TOW2Time(const ostrel::Time& ref, std::int64_t tow);

}  // namespace goutils::gnss
