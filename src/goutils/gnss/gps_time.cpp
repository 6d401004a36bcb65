// GPS weeks, GPS time now, epoch delays and time-of-week placement.
#include "goutils/gnss/gps_time.h"

#include <atomic>
#include <cmath>

#include "goutils/gnss/navi_sys.h"

namespace goutils::gnss {
namespace {

constexpr double kWeekSeconds = 604800;
constexpr std::int64_t kHalfWeekMs = 302400000;
constexpr std::int64_t kWeekMs = 604800000;

std::atomic<double>& Offset() {
  static std::atomic<double> offset{18.0};
  return offset;
}

double Seconds(ostrel::Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

double GpsUtcOffsetSeconds() {
  return Offset().load();
}

void SetGpsUtcOffsetSeconds(double seconds) {
  Offset().store(seconds);
}

GpsWeekTime ToGPSTime(const ostrel::Time& in) {
  const ostrel::Time t = in.IsZero() ? ostrel::Time::Now() : in;
  const ostrel::Time epoch = GetStartTime(kNaviGps);
  const double hours = std::chrono::duration<double, std::ratio<3600>>(t.Sub(epoch)).count();
  GpsWeekTime out;
  out.Week = static_cast<std::int64_t>(std::floor(hours / 24 / 7));
  const ostrel::Time week_start = epoch.Add(out.Week * 604800 * ostrel::kSecond);
  out.Seconds = Seconds(t.Sub(week_start));
  return out;
}

ostrel::Time UTC2GPSTime(const ostrel::Time& t) {
  return t.UTC().Add(18 * ostrel::kSecond);
}

ostrel::Time GetNowGPST() {
  const auto ms = static_cast<std::int64_t>(std::llround(GpsUtcOffsetSeconds() * 1000));
  return ostrel::Time::Now().Add(ms * ostrel::kMillisecond);
}

double RTKGPSDelaySecs(const ostrel::Time& t) {
  if (t.IsZero()) return 9999;
  return Seconds(GetNowGPST().Sub(t));
}

double Time2GpsT(const ostrel::Time& t) {
  const double s = Seconds(t.Sub(GetStartTime(kNaviGps)));
  return s - std::trunc(s / kWeekSeconds) * kWeekSeconds;
}

ostrel::Time TOW2Time(const ostrel::Time& in, std::int64_t tow) {
  const ostrel::Time ref = (in.IsZero() ? ostrel::Time::Now() : in).UTC();
  const double r = Time2GpsT(ref) * 1000;
  if (r - static_cast<double>(kHalfWeekMs) > static_cast<double>(tow)) {
    tow += kWeekMs;
  } else if (static_cast<double>(tow) > r + static_cast<double>(kHalfWeekMs)) {
    tow -= kWeekMs;
  }
  const ostrel::CivilTime c = ref.Civil();
  const ostrel::Time week_start =
      ostrel::Time::Date(c.year, c.month, c.day - c.weekday, 0, 0, 0, 0, ostrel::Location::UTC());
  return week_start.Add(tow * ostrel::kMillisecond);
}

}  // namespace goutils::gnss
