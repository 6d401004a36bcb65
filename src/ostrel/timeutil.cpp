// Time helpers: message time stamps, date-time texts, and durations read from Go-style
// texts, times of day and numbers with English or Chinese unit words.
#include "ostrel/timeutil.h"

#include <array>
#include <cmath>
#include <limits>

#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace ostrel {
namespace {

constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";

// Year 0, January 1, 00:00:00 UTC: what a layout of only a time of day parses to, so a
// parsed time of day minus this base is its distance from midnight.
const Time& ZeroDayBase() {
  static const Time base = StrToTimeDef("00", "04", Location::UTC(), ZeroTime);
  return base;
}

std::optional<Duration> TimeOfDay(std::string_view s, std::string_view layout) {
  auto [t, err] = ParseTime(layout, s, Location::UTC());
  if (err) return std::nullopt;
  return t.Sub(ZeroDayBase());
}

struct DurationUnit {
  std::string_view name;
  double nanos;
};

constexpr double kSecondNs = 1e9;
constexpr double kDayNs = 86400 * kSecondNs;

// Units compared exactly, then units compared after turning the word to lower case.
constexpr std::array<DurationUnit, 15> kExactUnits{{
    {"", kSecondNs},
    {"S", kSecondNs},
    {"s", kSecondNs},
    {"秒", kSecondNs},
    {"ms", 1e6},
    {"MS", 1e6},
    {"毫秒", 1e6},
    {"m", 60 * kSecondNs},
    {"M", 60 * kSecondNs},
    {"分", 60 * kSecondNs},
    {"分钟", 60 * kSecondNs},
    {"h", 3600 * kSecondNs},
    {"H", 3600 * kSecondNs},
    {"时", 3600 * kSecondNs},
    {"小时", 3600 * kSecondNs},
}};
constexpr std::array<DurationUnit, 12> kLowerUnits{{
    {"d", kDayNs},
    {"day", kDayNs},
    {"天", kDayNs},
    {"w", 7 * kDayNs},
    {"week", 7 * kDayNs},
    {"周", 7 * kDayNs},
    {"month", 30 * kDayNs},
    {"月", 30 * kDayNs},
    {"个月", 30 * kDayNs},
    {"y", 366 * kDayNs},
    {"year", 366 * kDayNs},
    {"年", 366 * kDayNs},
}};

std::optional<double> UnitNanos(std::string_view unit) {
  for (const auto& u : kExactUnits) {
    if (u.name == unit) return u.nanos;
  }
  std::string lower = ToLower(unit);
  for (const auto& u : kLowerUnits) {
    if (u.name == lower) return u.nanos;
  }
  return std::nullopt;
}

}  // namespace

const Time& UnixZeroTime() {
  static const Time t = Time::Unix(0, 0, Location::Local());
  return t;
}

std::string NowString() {
  return Time::Now().Local().Format(kDateTimeLayout);
}

std::string DateTimeString(const Time& t) {
  return t.Format(kDateTimeLayout);
}

std::string DateTimeString2(const Time& t) {
  if (t.Equal(ZeroTime)) return {};
  return DateTimeString(t);
}

Time StrToTimeDef(std::string_view s, std::string_view layout, const Location* loc,
                  const Time& def) {
  if (s.empty()) return def;
  auto [t, err] = ParseTime(layout, s, loc);
  return err ? def : t;
}

Duration ParseDuration(std::string_view s) {
  if (auto [d, err] = ParseGoDuration(s); !err) return d;
  std::optional<Duration> d;
  switch (s.size()) {
    case 5:
      d = TimeOfDay(s, "15:04");
      break;
    case 8:
      d = TimeOfDay(s, "15:04:05");
      break;
    case 4:
      d = TimeOfDay(s, "1504");
      if (!d) d = TimeOfDay(s, "15:04");
      break;
    case 2:
      d = TimeOfDay(s, "15");
      break;
    default:
      break;
  }
  return d.value_or(Duration(0));
}

Duration ParseDurationEx(std::string_view s, Duration def) {
  auto [number, unit] = SplitQuantifiersUnits(s);
  std::optional<double> n = ParseFloat64(number);
  if (!n) return def;
  std::optional<double> nanos = UnitNanos(unit);
  if (!nanos) return def;
  double total = *n * *nanos;
  if (std::isnan(total)) return def;
  // 2^63 is exactly representable; everything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (total >= kLimit) return Duration(std::numeric_limits<Duration::rep>::max());
  if (total < -kLimit) return Duration(std::numeric_limits<Duration::rep>::min());
  return Duration(static_cast<Duration::rep>(total));
}

}  // namespace ostrel
