// Parsing of cron fields and the next-value rules; only seconds, minutes, hours and the day
// of month decide the times.
#include "goutils/utils/cron_exp.h"

#include <algorithm>
#include <charconv>

#include "goutils/utils/timefmt.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"

namespace goutils::utils {
namespace {

std::vector<std::string_view> CronSplit(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string CronReplaceStars(std::string_view field, std::int64_t value) {
  std::string out;
  std::string v = std::to_string(value);
  for (char c : field) {
    if (c == '*') {
      out += v;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> CronExpGetIntVal(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

ostrel::Time CronExpItem::Next(ostrel::Time t, std::int64_t v) const {
  const std::int64_t cycle = CycleMax - CycleMin + 1;  // the same value in the next cycle
  switch (rule_) {
    case Rule::T0:
      return t;
    case Rule::Val:
      if (v == Val) return t;
      return v < Val ? Units(t, Val - v) : Units(t, Val + cycle - v);
    case Rule::Vals: {
      const std::int64_t f = Vals.front();
      if (v == f) return t;
      if (v < f) return Units(t, f - v);
      for (std::int64_t x : Vals) {
        if (x >= v) return Units(t, x - v);
      }
      return Units(t, f + cycle - v);
    }
    case Rule::Interval: {
      if (v == Start) return t;
      if (v < Start) return Units(t, Start - v);
      // A step of 0 names the start value alone.
      if (Interval <= 0) return Units(t, Start + cycle - v);
      std::int64_t d = Start + (v - Start + Interval - 1) / Interval * Interval;
      if (d > CycleMax) return Units(t, Start + cycle - v);
      return Units(t, d - v);
    }
    case Rule::Boundary:
      if (v < Min) return Units(t, Min - v);
      if (v > Max) return Units(t, Min + cycle - v);
      return t;
  }
  return t;
}

ostrel::Error ParseExpItem(CronExpItem& item, std::string_view text, std::int64_t range_min,
                           std::int64_t range_max, ostrel::Duration unit) {
  if (text == "*" || text.empty()) {
    item.Reset();
    return nullptr;
  }
  item.CycleMin = range_min;
  item.CycleMax = range_max;
  item.UnitDuration = unit;
  auto boundary_err = [&] {
    return ostrel::Errorf("exp parse boundary(%d..%d) err[%s]", range_min, range_max, text);
  };

  if (std::size_t dash = text.find('-'); dash != std::string_view::npos && dash + 1 < text.size()) {
    auto lo = CronExpGetIntVal(ostrel::Trim(text.substr(0, dash)));
    auto hi = CronExpGetIntVal(ostrel::Trim(text.substr(dash + 1)));
    if (!lo || !hi) return ostrel::Errorf("exp parse boundary err[%s]", text);
    if (*lo < range_min || *hi > range_max) return boundary_err();
    item.Min = *lo;
    item.Max = *hi;
    item.rule_ = CronExpItem::Rule::Boundary;
    return nullptr;
  }

  if (std::vector<std::string_view> elems = CronSplit(text, ','); elems.size() >= 2) {
    std::vector<std::int64_t> vals;
    for (std::string_view e : elems) {
      auto v = CronExpGetIntVal(ostrel::Trim(e));
      if (!v) return ostrel::Errorf("exp parse elem err[%s]", text);
      vals.push_back(*v);
    }
    std::sort(vals.begin(), vals.end());
    item.Vals = std::move(vals);
    item.rule_ = CronExpItem::Rule::Vals;
    return nullptr;
  }

  if (std::size_t slash = text.find('/');
      slash != std::string_view::npos && slash + 1 < text.size()) {
    auto start = CronExpGetIntVal(ostrel::Trim(text.substr(0, slash)));
    auto step = CronExpGetIntVal(ostrel::Trim(text.substr(slash + 1)));
    if (!start || !step) return ostrel::Errorf("exp parse start/interval err[%s]", text);
    if (*start < range_min || *step > range_max) return boundary_err();
    item.Start = *start;
    item.Interval = *step;
    item.rule_ = CronExpItem::Rule::Interval;
    return nullptr;
  }

  auto v = CronExpGetIntVal(ostrel::Trim(text));
  if (!v) return ostrel::Errorf("exp parse val err[%s]", text);
  item.Val = *v;
  item.rule_ = CronExpItem::Rule::Val;
  return nullptr;
}

ostrel::Error CronExp::ParseText(std::string_view exp, ostrel::Clock& clock) {
  return ParseTextEx(exp, clock.Now().Local().Add(ostrel::kSecond));
}

ostrel::Error CronExp::ParseTextEx(std::string_view exp, ostrel::Time reference) {
  text = std::string(exp);
  std::vector<std::string_view> fields = CronSplit(exp, ' ');
  while (fields.size() > 1 &&
         (fields.back() == "*" || fields.back() == "?" || fields.back().empty())) {
    fields.pop_back();
  }
  seconds.Reset();
  minutes.Reset();
  hours.Reset();
  dayofmonth.clear();
  month.clear();
  dayofweek.clear();
  year.clear();

  const ostrel::CivilTime c = reference.Civil();
  const std::int64_t at[7] = {c.second, c.minute, c.hour, c.day, c.month, c.weekday, c.year};
  std::string parts[7];
  int n = 0;
  for (std::string_view f : fields) {
    if (f.empty()) continue;
    if (n == 7) break;
    parts[n] = CronReplaceStars(f, at[n]);
    n++;
  }
  if (auto err = ParseExpItem(seconds, parts[0], 0, 59, ostrel::kSecond)) return err;
  if (auto err = ParseExpItem(minutes, parts[1], 0, 59, ostrel::kMinute)) return err;
  if (auto err = ParseExpItem(hours, parts[2], 0, 23, ostrel::kHour)) return err;
  dayofmonth = std::move(parts[3]);
  month = std::move(parts[4]);
  dayofweek = std::move(parts[5]);
  year = std::move(parts[6]);
  return nullptr;
}

ostrel::Time CronExp::GetNextTime(ostrel::Time t, ostrel::Clock& clock) const {
  if (t.IsZero()) {
    ostrel::Time now = clock.Now();
    t = ostrel::Time::Unix(now.Unix() + 1, 0, now.Loc());
  } else if (t.Nanosecond() != 0) {
    t = ostrel::Time::Unix(t.Unix() + 1, 0, t.Loc());
  }
  t = seconds.Next(t, t.Second());
  t = minutes.Next(t, t.Minute());
  t = hours.Next(t, t.Hour());
  if (!dayofmonth.empty()) return getNextForMonthDay(dayofmonth, t);
  return t;
}

ostrel::Time CronExp::getNextForMonthDay(std::string_view dom, ostrel::Time t) {
  const ostrel::CivilTime c = t.Civil();
  const int y0 = static_cast<int>(c.year);
  auto found = [&](int y, int m, std::int64_t day, ostrel::Time& out) {
    if (day > GetMonthDayN(y, m)) return false;
    out = ostrel::Time::Date(y, m, static_cast<int>(day), c.hour, c.minute, c.second, c.nsec,
                             t.Loc());
    return true;
  };
  std::vector<std::int64_t> days;
  for (std::string_view e : CronSplit(dom, ',')) {
    days.push_back(getIntVal(e).value_or(1));
  }
  ostrel::Time out;
  const std::int64_t f = days.front();
  if (days.size() == 1) {
    if (f >= c.day && found(y0, c.month, f, out)) return out;
  } else if (f < c.day) {
    for (std::size_t i = 1; i < days.size(); i++) {
      if (days[i] >= c.day && found(y0, c.month, days[i], out)) return out;
    }
  } else if (found(y0, c.month, f, out)) {
    return out;
  }
  int y = y0, m = c.month;
  for (int i = 0; i < 4; i++) {
    std::tie(y, m) = NextMonthYM(y, m);
    if (found(y, m, f, out)) return out;
  }
  return t;
}

}  // namespace goutils::utils
