// Reference-date layouts: writing and reading times by layouts such as "2006-01-02 15:04:05",
// with the system's element rules and error texts.
#include <cstdlib>

#include "ostrel/time.h"

namespace ostrel {
namespace {

enum Std {
  kNone = 0,
  kLongMonth,       // "January"
  kMonth,           // "Jan"
  kNumMonth,        // "1"
  kZeroMonth,       // "01"
  kLongWeekDay,     // "Monday"
  kWeekDay,         // "Mon"
  kDay,             // "2"
  kUnderDay,        // "_2"
  kZeroDay,         // "02"
  kUnderYearDay,    // "__2"
  kZeroYearDay,     // "002"
  kStdHour,         // "15"
  kHour12,          // "3"
  kZeroHour12,      // "03"
  kStdMinute,       // "4"
  kZeroMinute,      // "04"
  kStdSecond,       // "5"
  kZeroSecond,      // "05"
  kLongYear,        // "2006"
  kYear,            // "06"
  kPM,              // "PM"
  kpm,              // "pm"
  kTZ,              // "MST"
  kISO8601TZ,       // "Z0700"
  kISO8601SecsTZ,   // "Z070000"
  kISO8601ShortTZ,  // "Z07"
  kISO8601ColonTZ,  // "Z07:00"
  kISO8601ColonSecsTZ,
  kNumTZ,         // "-0700"
  kNumSecondsTz,  // "-070000"
  kNumShortTZ,    // "-07"
  kNumColonTZ,    // "-07:00"
  kNumColonSecondsTZ,
  kFracSecond0,  // ".0", ".00", ...
  kFracSecond9,  // ".9", ".99", ...
};

struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;  // of a fractional second
  char sep = '.';  // of a fractional second
  std::string_view suffix;
};

const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

bool StartsWithLower(std::string_view s) {
  return !s.empty() && s[0] >= 'a' && s[0] <= 'z';
}
bool IsDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

Chunk NextChunk(std::string_view layout) {
  auto at = [&](std::size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (std::size_t i = 0; i < layout.size(); i++) {
    auto cut = [&](Std s, std::size_t len) {
      return Chunk{layout.substr(0, i), s, 0, '.', layout.substr(i + len)};
    };
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return cut(kLongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return cut(kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return cut(kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return cut(kWeekDay, 3);
        }
        if (at(i, "MST")) return cut(kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          return cut(k0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return cut(kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return cut(kStdHour, 2);
        return cut(kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return cut(kLongYear, 4);
        return cut(kDay, 1);
      case '_':
        if (at(i, "_2")) {
          if (at(i + 1, "2006")) {
            return Chunk{layout.substr(0, i + 1), kLongYear, 0, '.', layout.substr(i + 5)};
          }
          return cut(kUnderDay, 2);
        }
        if (at(i, "__2")) return cut(kUnderYearDay, 3);
        break;
      case '3':
        return cut(kHour12, 1);
      case '4':
        return cut(kStdMinute, 1);
      case '5':
        return cut(kStdSecond, 1);
      case 'P':
        if (at(i, "PM")) return cut(kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return cut(kpm, 2);
        break;
      case '-':
        if (at(i, "-07:00:00")) return cut(kNumColonSecondsTZ, 9);
        if (at(i, "-070000")) return cut(kNumSecondsTz, 7);
        if (at(i, "-07:00")) return cut(kNumColonTZ, 6);
        if (at(i, "-0700")) return cut(kNumTZ, 5);
        if (at(i, "-07")) return cut(kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z07:00:00")) return cut(kISO8601ColonSecsTZ, 9);
        if (at(i, "Z070000")) return cut(kISO8601SecsTZ, 7);
        if (at(i, "Z07:00")) return cut(kISO8601ColonTZ, 6);
        if (at(i, "Z0700")) return cut(kISO8601TZ, 5);
        if (at(i, "Z07")) return cut(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch)
            j++;
          if (!IsDigitAt(layout, j)) {
            return Chunk{layout.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9,
                         static_cast<int>(j - (i + 1)), layout[i], layout.substr(j)};
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, kNone, 0, '.', {}};
}

void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; i++)
    out += '0';
  out += digits;
}

void AppendZone(std::string& out, Std std, int offset) {
  if (offset == 0 && std >= kISO8601TZ && std <= kISO8601ColonSecsTZ) {
    out += 'Z';
    return;
  }
  int zone = offset / 60;
  int abs = offset;
  if (zone < 0) {
    out += '-';
    zone = -zone;
    abs = -abs;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  if (std == kISO8601ColonTZ || std == kNumColonTZ || std == kISO8601ColonSecsTZ ||
      std == kNumColonSecondsTZ) {
    out += ':';
  }
  if (std != kNumShortTZ && std != kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  if (std == kISO8601SecsTZ || std == kNumSecondsTz || std == kNumColonSecondsTZ ||
      std == kISO8601ColonSecsTZ) {
    if (std == kNumColonSecondsTZ || std == kISO8601ColonSecsTZ) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

void AppendFrac(std::string& out, int nsec, const Chunk& c) {
  char buf[10];
  int v = nsec;
  for (int i = 8; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = c.digits > 9 ? 9 : c.digits;
  if (c.std == kFracSecond9) {
    while (n > 0 && buf[n - 1] == '0')
      n--;
    if (n == 0) return;
  }
  out += c.sep;
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  CivilTime c = Civil();
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    out += ch.prefix;
    if (ch.std == kNone) break;
    layout = ch.suffix;
    int hr12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case kYear:
        AppendInt(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        AppendInt(out, c.year, 4);
        break;
      case kMonth:
        out.append(kLongMonths[c.month - 1], 3);
        break;
      case kLongMonth:
        out += kLongMonths[c.month - 1];
        break;
      case kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case kWeekDay:
        out.append(kLongDays[c.weekday], 3);
        break;
      case kLongWeekDay:
        out += kLongDays[c.weekday];
        break;
      case kDay:
        AppendInt(out, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(out, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case kUnderYearDay:
        if (c.yday < 100) out += c.yday < 10 ? "  " : " ";
        AppendInt(out, c.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(out, c.yday, 3);
        break;
      case kStdHour:
        AppendInt(out, c.hour, 2);
        break;
      case kHour12:
        AppendInt(out, hr12, 0);
        break;
      case kZeroHour12:
        AppendInt(out, hr12, 2);
        break;
      case kStdMinute:
        AppendInt(out, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(out, c.minute, 2);
        break;
      case kStdSecond:
        AppendInt(out, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(out, c.second, 2);
        break;
      case kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case kTZ:
        if (!c.abbrev.empty()) {
          out += c.abbrev;
        } else {
          AppendZone(out, kNumTZ, c.offset);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        AppendFrac(out, c.nsec, ch);
        break;
      default:
        AppendZone(out, ch.std, c.offset);
        break;
    }
  }
  return out;
}

namespace {

Error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  if (!message.empty()) {
    return NewError("parsing time " + detail::TimeQuote(value) + std::string(message));
  }
  return NewError("parsing time " + detail::TimeQuote(value) + " as " + detail::TimeQuote(layout) +
                  ": cannot parse " + detail::TimeQuote(value_elem) + " as " +
                  detail::TimeQuote(layout_elem));
}

// One or two digits; exactly two when `fixed`.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && IsDigitAt(s, static_cast<std::size_t>(i)); i++)
    n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(static_cast<std::size_t>(i));
  return true;
}

int LookupName(const char* const* names, int count, std::string_view& s, std::size_t len) {
  for (int i = 0; i < count; i++) {
    std::string_view name = names[i];
    if (len) name = name.substr(0, len);
    if (s.size() >= name.size()) {
      bool eq = true;
      for (std::size_t k = 0; k < name.size() && eq; k++) {
        eq = (s[k] | 0x20) == (name[k] | 0x20);
      }
      if (eq) {
        s.remove_prefix(name.size());
        return i;
      }
    }
  }
  return -1;
}

// The fraction ".ddd" at the start of s (n bytes with the separator) as nanoseconds.
bool ParseNanos(std::string_view s, std::size_t n, int& ns) {
  if (n < 2 || (s[0] != '.' && s[0] != ',')) return false;
  std::size_t digits = n - 1;
  std::int64_t v = 0;
  std::size_t used = digits > 9 ? 9 : digits;
  for (std::size_t i = 1; i <= used; i++) {
    if (!IsDigitAt(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  for (std::size_t i = used; i < 9; i++)
    v *= 10;
  ns = static_cast<int>(v);
  return true;
}

// A zone abbreviation: three to five upper-case letters, optionally with a numeric suffix.
std::size_t ParseTZLen(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") {
    std::size_t n = 3;
    if (n < v.size() && (v[n] == '+' || v[n] == '-')) {
      n++;
      while (IsDigitAt(v, n))
        n++;
      return n == 4 ? 3 : n;
    }
    return 3;
  }
  std::size_t n = 0;
  while (n < v.size() && v[n] >= 'A' && v[n] <= 'Z')
    n++;
  if (n < 3 || n > 5) return 0;
  return n;
}

}  // namespace

Result<Time> ParseTime(std::string_view layout, std::string_view value, const Location* loc) {
  const std::string_view alayout = layout, avalue = value;
  std::int64_t year = 0;
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, am_set = false;
  int zone_offset = -1;
  bool has_offset = false;
  std::string zone_name;

  while (true) {
    Chunk ch = NextChunk(layout);
    std::string_view std_str =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    // The literal prefix must match, blanks in the layout matching runs of blanks.
    std::string_view prefix = ch.prefix;
    while (!prefix.empty()) {
      if (prefix[0] == ' ') {
        if (!value.empty() && value[0] != ' ') break;
        while (!prefix.empty() && prefix[0] == ' ')
          prefix.remove_prefix(1);
        while (!value.empty() && value[0] == ' ')
          value.remove_prefix(1);
        continue;
      }
      if (value.empty() || value[0] != prefix[0]) break;
      prefix.remove_prefix(1);
      value.remove_prefix(1);
    }
    if (!prefix.empty()) return {{}, ParseError(alayout, avalue, prefix, value, "")};
    if (ch.std == kNone) {
      if (!value.empty()) {
        return {
            {},
            ParseError(alayout, avalue, "", value, ": extra text: " + detail::TimeQuote(value))};
      }
      break;
    }
    layout = ch.suffix;
    std::string_view hold = value;
    bool ok = true;
    const char* range = nullptr;
    switch (ch.std) {
      case kYear: {
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          ok = false;
          break;
        }
        int y = (value[0] - '0') * 10 + (value[1] - '0');
        value.remove_prefix(2);
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear: {
        if (value.size() < 4) {
          ok = false;
          break;
        }
        int y = 0;
        for (int i = 0; i < 4 && ok; i++) {
          ok = IsDigitAt(value, static_cast<std::size_t>(i));
          y = y * 10 + (value[static_cast<std::size_t>(i)] - '0');
        }
        if (ok) {
          year = y;
          value.remove_prefix(4);
        }
        break;
      }
      case kMonth:
      case kLongMonth: {
        int m = LookupName(kLongMonths, 12, value, ch.std == kMonth ? 3 : 0);
        ok = m >= 0;
        month = m + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case kWeekDay:
      case kLongWeekDay:
        ok = LookupName(kLongDays, 7, value, ch.std == kWeekDay ? 3 : 0) >= 0;
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, ch.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2 && ch.std == kUnderYearDay; i++) {
          if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, ch.std == kZeroYearDay, yday);
        break;
      case kStdHour:
        ok = GetNum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) range = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, ch.std == kZeroHour12, hour);
        if (ok && (hour < 0 || hour > 12)) range = "hour";
        break;
      case kStdMinute:
      case kZeroMinute:
        ok = GetNum(value, ch.std == kZeroMinute, min);
        if (ok && (min < 0 || min >= 60)) range = "minute";
        break;
      case kStdSecond:
      case kZeroSecond: {
        ok = GetNum(value, ch.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range = "second";
          break;
        }
        // A fraction after the seconds is read even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          Chunk next = NextChunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          std::size_t n = 2;
          while (IsDigitAt(value, n))
            n++;
          ok = ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        if (p == "PM" || p == "pm") {
          pm_set = true;
        } else if (p == "AM" || p == "am") {
          am_set = true;
        } else {
          ok = false;
        }
        if (ok) value.remove_prefix(2);
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          zone_name = "UTC";
          value.remove_prefix(3);
          break;
        }
        std::size_t n = ParseTZLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        std::size_t n = 1 + static_cast<std::size_t>(ch.digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || value[1] < '0' ||
            value[1] > '9') {
          break;  // the fraction is optional
        }
        std::size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1))
          i++;
        ok = ParseNanos(value, 1 + i, nsec);
        value.remove_prefix(1 + i);
        break;
      }
      default: {
        // Numeric zones; the ISO forms also take "Z" for UTC.
        if (ch.std >= kISO8601TZ && ch.std <= kISO8601ColonSecsTZ && !value.empty() &&
            value[0] == 'Z') {
          value.remove_prefix(1);
          zone_name = "UTC";
          break;
        }
        bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ ||
                     ch.std == kISO8601ColonSecsTZ || ch.std == kNumColonSecondsTZ;
        bool secs = ch.std == kISO8601SecsTZ || ch.std == kNumSecondsTz ||
                    ch.std == kISO8601ColonSecsTZ || ch.std == kNumColonSecondsTZ;
        bool shrt = ch.std == kISO8601ShortTZ || ch.std == kNumShortTZ;
        std::size_t need = 3 + (shrt ? 0 : 2 + (colon ? 1 : 0)) + (secs ? 2 + (colon ? 1 : 0) : 0);
        if (value.size() < need || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        auto two = [&](std::size_t i) {
          if (!IsDigitAt(value, i) || !IsDigitAt(value, i + 1)) {
            ok = false;
            return 0;
          }
          return (value[i] - '0') * 10 + (value[i + 1] - '0');
        };
        int hh = two(1), mm = 0, ss = 0;
        std::size_t pos = 3;
        if (!shrt) {
          if (colon) ok = ok && value[pos++] == ':';
          mm = two(pos);
          pos += 2;
        }
        if (secs) {
          if (colon) ok = ok && value[pos++] == ':';
          ss = two(pos);
          pos += 2;
        }
        if (!ok) break;
        zone_offset = (hh * 60 + mm) * 60 + ss;
        if (value[0] == '-') zone_offset = -zone_offset;
        has_offset = true;
        value.remove_prefix(pos);
        break;
      }
    }
    if (range) {
      return {
          {},
          ParseError(alayout, avalue, std_str, hold, std::string(": ") + range + " out of range")};
    }
    if (!ok) return {{}, ParseError(alayout, avalue, std_str, hold, "")};
  }
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int m = 0, d = 0;
    if (DaysIn(2, year) == 29) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) {
      return {{}, ParseError(alayout, avalue, "", value, ": day-of-year out of range")};
    }
    if (m == 0) {
      m = (yday - 1) / 31 + 1;
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      if (kBefore[m] < yday) m++;
      d = yday - kBefore[m - 1];
    }
    if (month >= 0 && month != m) {
      return {{}, ParseError(alayout, avalue, "", value, ": day-of-year does not match month")};
    }
    month = m;
    if (day >= 0 && day != d) {
      return {{}, ParseError(alayout, avalue, "", value, ": day-of-year does not match day")};
    }
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) {
    return {{}, ParseError(alayout, avalue, "", value, ": day out of range")};
  }
  if (has_offset) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    t = t.Add(-std::chrono::seconds(zone_offset));
    // The local zone is used when it has that offset at that instant.
    if (loc->Lookup(t.Unix()).offset == zone_offset) return {t.In(loc), nullptr};
    return {t.In(Location::Fixed(zone_name, zone_offset)), nullptr};
  }
  if (!zone_name.empty()) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    if (zone_name == "UTC") return {t, nullptr};
    Location::Zone z = loc->Lookup(t.Unix());
    if (z.abbrev == zone_name) {
      t = t.Add(-std::chrono::seconds(z.offset));
      return {t.In(loc), nullptr};
    }
    return {t.In(Location::Fixed(zone_name, 0)), nullptr};
  }
  return {Time::Date(year, month, day, hour, min, sec, nsec, loc), nullptr};
}

}  // namespace ostrel
