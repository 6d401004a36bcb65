// Cron expressions: seconds, minutes and hours rules (value, list, step, range) and the day
// of month, and the next time an expression allows after a given time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace goutils::utils {

// The rule of one numeric field.
class CronExpItem {
 public:
  enum class Rule { T0, Val, Vals, Interval, Boundary };

  // No constraint.
  void Reset() { rule_ = Rule::T0; }
  // The first time from t (whose field value is v) that the rule allows: t plus a whole
  // number of the field's units, into the next minute, hour or day when the values of this
  // one have passed.
  ostrel::Time Next(ostrel::Time t, std::int64_t v) const;
  Rule GetRule() const { return rule_; }

  std::int64_t Min = 0, Max = 0;
  std::int64_t Start = 0, Interval = 0;
  std::vector<std::int64_t> Vals;
  std::int64_t Val = 0;
  std::int64_t CycleMin = 0, CycleMax = 0;
  ostrel::Duration UnitDuration{0};

 private:
  friend ostrel::Error ParseExpItem(CronExpItem& item, std::string_view text,
                                    std::int64_t range_min, std::int64_t range_max,
                                    ostrel::Duration unit);
  ostrel::Time Units(ostrel::Time t, std::int64_t n) const { return t.Add(UnitDuration * n); }

  Rule rule_ = Rule::T0;
};

// Reads one field: "*" or empty, a range "a-b", a list "a,b,c", a step "a/b" or a value.
ostrel::Error ParseExpItem(CronExpItem& item, std::string_view text, std::int64_t range_min,
                           std::int64_t range_max, ostrel::Duration unit);

// A decimal number that starts with a digit and is nothing else; none otherwise.
std::optional<std::int64_t> CronExpGetIntVal(std::string_view text);

class CronExp {
 public:
  // Reads the expression with the clock's local time plus one second as reference.
  ostrel::Error ParseText(std::string_view text, ostrel::Clock& clock = ostrel::SystemClock());
  // Fields: seconds, minutes, hours, day of month, month, day of week, year; trailing "*",
  // "?" and empty fields are dropped, and every "*" stands for the reference time's value.
  ostrel::Error ParseTextEx(std::string_view text, ostrel::Time reference);
  // The first time from t, on a whole second, that the expression allows; a zero t counts
  // from one second after now.
  ostrel::Time GetNextTime(ostrel::Time t, ostrel::Clock& clock = ostrel::SystemClock()) const;
  // The first day from t's date named by the day-of-month text within this and the next four
  // months, at t's time of day; t when there is none.
  static ostrel::Time getNextForMonthDay(std::string_view dayofmonth, ostrel::Time t);
  static std::optional<std::int64_t> getIntVal(std::string_view text) {
    return CronExpGetIntVal(text);
  }

  CronExpItem seconds, minutes, hours;
  std::string dayofmonth, month, dayofweek, year;
  std::string text;
};

}  // namespace goutils::utils
