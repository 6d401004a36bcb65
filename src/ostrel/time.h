// Time: an instant (Unix seconds and nanoseconds, any year from before year 1) with the zone
// it is shown in; layouts in the reference-date style ("2006-01-02 15:04:05"); durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace ostrel {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// A time zone. Instances are interned and live for the whole process; compare by pointer.
class Location {
 public:
  struct Zone {
    int offset;  // seconds east of UTC
    std::string abbrev;
  };

  static const Location* UTC();
  // The system's local zone ("Local"), as the TZ variable or /etc/localtime say.
  static const Location* Local();
  // A zone with a fixed offset; the same name and offset give the same object.
  static const Location* Fixed(std::string_view name, int offset);

  const std::string& Name() const { return name_; }
  Zone Lookup(std::int64_t unix_sec) const;

 private:
  enum class Type { Utc, Local, Fixed };
  Location(Type type, std::string name, int offset)
      : type_(type), name_(std::move(name)), offset_(offset) {}

  Type type_;
  std::string name_;
  int offset_;
};

// Calendar fields of a time in its own zone.
struct CivilTime {
  std::int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int hour;     // 0..23
  int minute;   // 0..59
  int second;   // 0..59
  int nsec;     // 0..999999999
  int yday;     // 1..366
  int weekday;  // 0 Sunday .. 6 Saturday
  int offset;   // seconds east of UTC
  std::string abbrev;
};

class Time {
 public:
  // The zero time: year 1, January 1, 00:00:00 UTC.
  constexpr Time() = default;

  static Time Now();
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0,
                   const Location* loc = Location::Local());
  static Time UnixNano(std::int64_t nsec, const Location* loc = Location::Local());
  // The instant of the calendar fields in `loc`; out-of-range fields carry over
  // (month 13 is January of the next year).
  static Time Date(std::int64_t year, int month, int day, int hour, int min, int sec, int nsec,
                   const Location* loc);

  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  // Nanoseconds since 1970; saturates outside the range of 64 bits.
  std::int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  const Location* Loc() const { return loc_ ? loc_ : Location::UTC(); }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  CivilTime Civil() const;
  std::int64_t Year() const { return Civil().year; }
  int Month() const { return Civil().month; }
  int Day() const { return Civil().day; }
  int Hour() const { return Civil().hour; }
  int Minute() const { return Civil().minute; }
  int Second() const { return Civil().second; }
  int YearDay() const { return Civil().yday; }
  int Weekday() const { return Civil().weekday; }

  Time In(const Location* loc) const { return Time(sec_, nsec_, loc); }
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;
  // The duration from `u` to this time, saturated at the limits of Duration.
  Duration Sub(Time u) const;
  // The time rounded down to a multiple of `d` since the zero time.
  Time Truncate(Duration d) const;
  bool Before(Time u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(Time u) const { return u.Before(*this); }
  bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  // Same instant and same zone; Equal compares the instant only.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.loc_ == b.loc_;
  }

  // The time written by a reference-date layout ("2006-01-02 15:04:05.000 -0700 MST").
  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  std::string String() const;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // year 1, January 1, UTC
  // UTC is kept as null so that every UTC time compares equal to the zero time's zone.
  Time(std::int64_t sec, int nsec, const Location* loc)
      : sec_(sec), nsec_(nsec), loc_(loc == Location::UTC() ? nullptr : loc) {}

  std::int64_t sec_ = kZeroUnix;
  int nsec_ = 0;
  const Location* loc_ = nullptr;  // null is UTC
};

// Reads `value` by a reference-date layout. Texts without a zone are read in `loc`.
// Errors carry texts such as ("parsing time \"x\" as \"2006\": cannot parse ...").
Result<Time> ParseTime(std::string_view layout, std::string_view value,
                       const Location* loc = Location::UTC());

// Durations printed as "1h0m5s", "1.5s", "250ms", "0s".
std::string DurationString(Duration d);
// Duration texts: sign, then numbers with units ns, us, µs, μs, ms, s, m, h ("-1.5h", "2h45m").
Result<Duration> ParseGoDuration(std::string_view text);

// Days in a month of the proleptic Gregorian calendar.
int DaysIn(int month, std::int64_t year);
// Days since 1970-01-01 of a calendar date, and back; valid for every year.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);
void CivilFromDays(std::int64_t days, std::int64_t& y, int& m, int& d);

namespace detail {
// Texts inside time errors: in double quotes, bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s);
}  // namespace detail

}  // namespace ostrel
