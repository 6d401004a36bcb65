// Zones, calendar arithmetic and the Time methods. Local time comes from localtime_r, so
// the TZ variable and /etc/localtime decide it as they do for every other program.
#include "ostrel/time.h"

#include <time.h>

#include <climits>
#include <map>

#include "ostrel/mutex.h"

namespace ostrel {

const Location* Location::UTC() {
  static const Location* utc = new Location(Type::Utc, "UTC", 0);
  return utc;
}

const Location* Location::Local() {
  static const Location* local = [] {
    tzset();
    return new Location(Type::Local, "Local", 0);
  }();
  return local;
}

namespace {

// Fixed zones made so far, one per name and offset, never destroyed.
struct FixedZones {
  Mutex mu;
  std::map<std::pair<std::string, int>, const Location*> zones PEX_GUARDED_BY(mu);
};

}  // namespace

const Location* Location::Fixed(std::string_view name, int offset) {
  static auto* fixed = new FixedZones();
  MutexLock lock(fixed->mu);
  auto key = std::make_pair(std::string(name), offset);
  auto it = fixed->zones.find(key);
  if (it != fixed->zones.end()) return it->second;
  const Location* loc = new Location(Type::Fixed, std::string(name), offset);
  fixed->zones.emplace(std::move(key), loc);
  return loc;
}

Location::Zone Location::Lookup(std::int64_t unix_sec) const {
  switch (type_) {
    case Type::Utc:
      return {0, "UTC"};
    case Type::Fixed:
      return {offset_, name_};
    case Type::Local:
      break;
  }
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

static bool IsLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

static std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<int>(ts.tv_nsec), Location::Local());
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec, const Location* loc) {
  // Quotient and remainder apart: the floored quotient times 1e9 overflows near INT64_MIN.
  std::int64_t q = nsec / 1000000000;
  std::int64_t r = nsec % 1000000000;
  if (r < 0) {
    r += 1000000000;
    q--;
  }
  return Time(sec + q, static_cast<int>(r), loc);
}

Time Time::UnixNano(std::int64_t nsec, const Location* loc) {
  return Unix(0, nsec, loc);
}

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMaxSec = INT64_MAX / 1000000000;
  if (sec_ > kMaxSec) return INT64_MAX;
  if (sec_ < -kMaxSec - 1) return INT64_MIN;
  // At the limits the seconds alone may overflow while the sum does not, or the reverse.
  std::int64_t out;
  if (sec_ < 0) {
    if (__builtin_add_overflow((sec_ + 1) * 1000000000, std::int64_t{nsec_} - 1000000000, &out)) {
      return INT64_MIN;
    }
  } else if (__builtin_add_overflow(sec_ * 1000000000, std::int64_t{nsec_}, &out)) {
    return INT64_MAX;
  }
  return out;
}

Time Time::Date(std::int64_t year, int month, int day, int hour, int min, int sec, int nsec,
                const Location* loc) {
  // Carry out-of-range fields into the next larger one, as the calendar arithmetic expects.
  std::int64_t m = static_cast<std::int64_t>(month) - 1;
  year += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  std::int64_t total_ns = nsec;
  std::int64_t s = static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(min) * 60 +
                   sec + FloorDiv(total_ns, 1000000000);
  total_ns -= FloorDiv(total_ns, 1000000000) * 1000000000;
  std::int64_t days = DaysFromCivil(year, static_cast<int>(m) + 1, 1) + (day - 1);
  std::int64_t unix = days * 86400 + s;
  if (loc == nullptr) loc = Location::UTC();
  int offset = loc->Lookup(unix).offset;
  if (offset != 0) {
    // The offset at the wall-clock reading may differ from the one at the real instant
    // near a zone change; the second lookup settles it.
    int real = loc->Lookup(unix - offset).offset;
    unix -= real;
  }
  return Time(unix, static_cast<int>(total_ns), loc);
}

CivilTime Time::Civil() const {
  Location::Zone z = Loc()->Lookup(sec_);
  std::int64_t local = sec_ + z.offset;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = nsec_;
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.offset = z.offset;
  c.abbrev = std::move(z.abbrev);
  return c;
}

Time Time::Add(Duration d) const {
  std::int64_t ns = d.count();
  std::int64_t sec = sec_ + ns / 1000000000;
  std::int64_t nsec = nsec_ + ns % 1000000000;
  return Unix(sec, nsec, loc_);
}

Time Time::AddDate(int years, int months, int days) const {
  CivilTime c = Civil();
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nsec,
              Loc());
}

Duration Time::Sub(Time u) const {
  std::int64_t ds = sec_ - u.sec_;
  std::int64_t dn = nsec_ - u.nsec_;
  constexpr std::int64_t kMaxSec = INT64_MAX / 1000000000;
  if (ds > kMaxSec) return Duration(INT64_MAX);
  if (ds < -kMaxSec) return Duration(INT64_MIN);
  __int128 total = static_cast<__int128>(ds) * 1000000000 + dn;
  if (total > INT64_MAX) return Duration(INT64_MAX);
  if (total < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<std::int64_t>(total));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Measured from the zero time, not from 1970.
  __int128 since = static_cast<__int128>(sec_ - kZeroUnix) * 1000000000 + nsec_;
  __int128 rem = since % d.count();
  if (rem < 0) rem += d.count();
  return Add(Duration(-static_cast<std::int64_t>(rem)));
}

std::string Time::String() const {
  return Format("2006-01-02 15:04:05.999999999 -0700 MST");
}

}  // namespace ostrel
