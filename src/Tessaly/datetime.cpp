// Day-number conversions and the JSON date-text reader.
#include "Tessaly/datetime.h"

#include <cmath>
#include <cstdint>

#include "Tessaly/numparse.h"

namespace tessaly {
namespace {

constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
constexpr std::int64_t kMillisPerDay = 86400LL * 1000LL;
// Whole days that still fit a signed 64-bit count of nanoseconds.
constexpr double kMaxDays = static_cast<double>(INT64_MAX / kNanosPerDay);

// w + f of an instant: whole days since the epoch and the part of its own day.
double DayNumberOf(ostrel::Time t) {
  const ostrel::Time& epoch = DayNumberEpoch();
  std::int64_t w = t.Sub(epoch).count() / kNanosPerDay;
  ostrel::CivilTime c = t.Civil();
  ostrel::Time midnight =
      ostrel::Time::Date(c.year, c.month, c.day, 0, 0, 0, 0, ostrel::Location::Local());
  double f = static_cast<double>(t.Sub(midnight).count()) / static_cast<double>(kNanosPerDay);
  return static_cast<double>(w) + f;
}

}  // namespace

ostrel::Time DayNumberEpoch() {
  static const ostrel::Time epoch =
      ostrel::Time::Date(1899, 12, 30, 0, 0, 0, 0, ostrel::Location::Local());
  return epoch;
}

ostrel::Time TDateTime::ToTime() const {
  // Day numbers beyond the span of 64-bit nanoseconds, and NaN, have no instant of their
  // own: they are held at the nearest end of that span (NaN at the epoch).
  double x = std::isnan(value) ? 0 : std::fmax(-kMaxDays, std::fmin(kMaxDays, value));
  double w = std::trunc(x);
  auto m = static_cast<std::int64_t>(std::trunc((x - w) * static_cast<double>(kMillisPerDay)));
  auto days = static_cast<std::int64_t>(w);
  return DayNumberEpoch()
      .Add(ostrel::Duration(days * kNanosPerDay))
      .Add(ostrel::Duration(m * 1000000));
}

void TDateTime::WrapTime2Self(ostrel::Time t) {
  value = DayNumberOf(t);
}

TDateTime Time2DayTime(ostrel::Time t) {
  if (t.IsZero()) return 0;
  return DayNumberOf(t);
}

ostrel::Result<ostrel::Time> ParserJsonTime(std::string_view text) {
  static const ostrel::Error kFormat = ostrel::NewError("invalidate json dateTime format");
  std::string_view content;
  if (text.size() >= 5 && text.starts_with("Date(") && text.ends_with(")")) {
    content = text.substr(5, text.size() - 6);
  } else if (text.size() >= 6 && text.starts_with("/Date(") && text.ends_with(")/")) {
    content = text.substr(6, text.size() - 8);
  } else {
    return {{}, kFormat};
  }
  // The offset sign: the first plus, else the first minus after the number's own sign.
  std::size_t sign = content.find('+');
  if (sign == std::string_view::npos && content.size() > 1) sign = content.find('-', 1);
  // The number counts seconds up to 9 digits and milliseconds beyond; the offset only tells
  // the zone the writer was in, the number is the instant itself.
  auto instant = [](std::string_view number, std::int64_t n) {
    std::size_t digits = number.size() - (number.starts_with('-') ? 1 : 0);
    std::int64_t sec = digits > 9 ? n / 1000 : n;
    return ostrel::Result<ostrel::Time>{ostrel::Time::Unix(sec, 0, ostrel::Location::Local()),
                                        nullptr};
  };
  if (sign == std::string_view::npos) {
    auto [n, err] = ParseInt64(content);
    if (err) return {{}, kFormat};
    return instant(content, n);
  }
  std::string_view number = content.substr(0, sign);
  auto [n, err] = ParseInt64(number);
  if (err) return {{}, err};
  std::string_view offset = content.substr(sign + 1);
  if (offset.size() < 2 || !ParseInt64(offset.substr(0, 2)).ok()) return {{}, kFormat};
  return instant(number, n);
}

}  // namespace tessaly
