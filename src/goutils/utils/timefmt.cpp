// Time texts, placeholders, calendar helpers and interval alignment. Every field is read in
// the time's own location; all texts are zero-padded 24-hour forms.
#include "goutils/utils/timefmt.h"

#include <cstdio>

namespace goutils::utils {

using ostrel::Duration;
using ostrel::Time;

namespace {

std::string TimeFmtTwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

void ReplaceTimePlaceholder(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string NowIDString() {
  return Time::Now().Format("060102150405");
}

std::string DateTimeIDString(Time t) {
  return t.Format("060102150405");
}

std::string DateString(Time t) {
  return t.Format("2006-01-02");
}

std::string DateTimeString3(Time t) {
  if (t.IsZero()) return "";
  return t.Format("2006-01-02 15:04:05.999");
}

std::string DateTimeStringForShortShow(Time t) {
  if (t.IsZero()) return "";
  return t.Format("0102 15:04:05");
}

std::string DayOfYear(Time t) {
  return t.Format("002");
}

std::string ToHourChr(Time t) {
  return std::string(1, static_cast<char>('a' + t.Hour()));
}

std::string ToHourChrUpcase(Time t) {
  return std::string(1, static_cast<char>('A' + t.Hour()));
}

std::string DurationStr(Duration d) {
  if (d < ostrel::kSecond && d > -ostrel::kSecond) return ostrel::DurationString(d);
  // Whole seconds from one second on; the cut goes toward zero as for negative durations.
  return ostrel::DurationString(d - d % ostrel::kSecond);
}

std::string HumanTimeStr(std::int64_t seconds) {
  if (seconds < 0) return "";
  if (seconds == 0) return "0秒";
  const std::int64_t parts[] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60,
                                seconds % 60};
  static const char* const kUnits[] = {"天", "时", "分", "秒"};
  std::string out;
  for (int i = 0; i < 4; i++) {
    if (parts[i] <= 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(parts[i]);
    out += kUnits[i];
  }
  return out;
}

std::string HumanDuration(Duration d) {
  return HumanTimeStr(d / ostrel::kSecond);
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int GetMonthDayN(int year, int month) {
  switch (month) {
    case 2:
      return IsLeapYear(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    default:
      return 0;
  }
}

std::pair<int, int> NextMonthYM(int year, int month) {
  if (month >= 12) return {year + 1, 1};
  return {year, month + 1};
}

bool TimeIsUnixZero(Time t) {
  return t.IsZero() || t.Unix() <= ostrel::UnixZeroTime().Unix();
}

Time LocationCopy(Time t, Time reference) {
  if (reference == ostrel::ZeroTime) return t.Local();
  if (reference.IsZero()) return t.UTC();
  if (!TimeIsUnixZero(reference)) return t.In(reference.Loc());
  if (reference == ostrel::UnixZeroTime()) return t.Local();
  return t.UTC();
}

Time FixintervalOffsetTime(Time t, Duration interval, std::int64_t n) {
  const std::int64_t s = interval / ostrel::kSecond;
  if (s < 1) return t;
  std::int64_t slot = 0, start = 0;
  if (__builtin_add_overflow(t.Unix() / s, n, &slot) || __builtin_mul_overflow(slot, s, &start)) {
    return t;
  }
  return LocationCopy(Time::Unix(start, 0, ostrel::Location::UTC()), t);
}

std::string ParseTimeFmt(std::string_view text, Time t) {
  const ostrel::CivilTime c = t.Civil();
  char yyyy[24];
  std::snprintf(yyyy, sizeof yyyy, "%04lld", static_cast<long long>(c.year));
  char doy[8];
  std::snprintf(doy, sizeof doy, "%03d", c.yday);
  const std::string hc(1, static_cast<char>('a' + c.hour));
  const std::string hc_up(1, static_cast<char>('A' + c.hour));
  const std::string timeid =
      TimeFmtTwoDigits(c.hour) + TimeFmtTwoDigits(c.minute) + TimeFmtTwoDigits(c.second);
  const struct {
    std::string_view a, b;
    std::string value;
  } table[] = {
      {"$yyyy$", "#yyyy#", yyyy},
      {"$yy$", "#yy#", TimeFmtTwoDigits(static_cast<int>((c.year % 100 + 100) % 100))},
      {"$mm$", "#mm#", TimeFmtTwoDigits(c.month)},
      {"$dd$", "#dd#", TimeFmtTwoDigits(c.day)},
      {"$hh$", "#hh#", TimeFmtTwoDigits(c.hour)},
      {"$mi$", "#mi#", TimeFmtTwoDigits(c.minute)},
      {"#ss#", "$ss$", TimeFmtTwoDigits(c.second)},
      {"$doy$", "#doy#", doy},
      {"$hc$", "#hc#", hc},
      {"$HC$", "#HC#", hc_up},
      {"#qu#", "$qu$", TimeFmtTwoDigits(c.minute / 15 * 15)},
      {"#timeid#", "$timeid$", timeid},
  };
  std::string out(text);
  for (const auto& row : table) {
    ReplaceTimePlaceholder(out, row.a, row.value);
    ReplaceTimePlaceholder(out, row.b, row.value);
  }
  return out;
}

}  // namespace goutils::utils
