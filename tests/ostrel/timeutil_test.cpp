// Time helpers: date-time texts, parsing with defaults, and both duration readers with
// the edges their callers meet (times of day, unit words, overflow).
#include "ostrel/timeutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel {
namespace {

TEST(TimeUtil, DateTimeTexts) {
  Time t = Time::Date(2024, 3, 5, 13, 7, 9, 500, Location::Fixed("CST", 8 * 3600));
  EXPECT_EQ(DateTimeString(t), "2024-03-05 13:07:09");
  EXPECT_EQ(DateTimeString2(t), "2024-03-05 13:07:09");
  EXPECT_EQ(DateTimeString(ZeroTime), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTimeString2(ZeroTime), "");
  EXPECT_EQ(DateTimeString2(ZeroTime.Local()), "");
  EXPECT_EQ(NowString().size(), 19u);
  EXPECT_EQ(UnixZeroTime().Unix(), 0);
  EXPECT_EQ(UnixZeroTime().Loc(), Location::Local());
}

TEST(TimeUtil, StrToTimeDef) {
  Time def = Time::Unix(42, 0, Location::UTC());
  const Location* cst = Location::Fixed("CST", 8 * 3600);
  Time t = StrToTimeDef("2024-03-05 13:07:09", "2006-01-02 15:04:05", cst, def);
  EXPECT_EQ(t, Time::Date(2024, 3, 5, 13, 7, 9, 0, cst));
  EXPECT_EQ(StrToTimeDef("", "2006", cst, def), def);
  EXPECT_EQ(StrToTimeDef("20x4", "2006", cst, def), def);
}

TEST(TimeUtil, ParseDuration) {
  struct {
    const char* s;
    Duration want;
  } cases[] = {
      {"1m30s", 90 * kSecond},
      {"-1.5h", -90 * kMinute},
      {"300ms", 300 * kMillisecond},
      {"0", Duration(0)},
      {"08:30", 8 * kHour + 30 * kMinute},
      {"08:30:15", 8 * kHour + 30 * kMinute + 15 * kSecond},
      {"0830", 8 * kHour + 30 * kMinute},
      {"8:30", 8 * kHour + 30 * kMinute},
      {"12", 12 * kHour},
      {"5", Duration(0)},
      {"24:00", Duration(0)},
      {"23:60", Duration(0)},
      {"8:30:15", Duration(0)},  // seven bytes: no time-of-day form
      {"junk", Duration(0)},
      {"", Duration(0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseDuration(c.s), c.want) << c.s;
}

TEST(TimeUtil, ParseDurationEx) {
  const Duration def = 5 * kSecond;
  const Duration day = 24 * kHour;
  struct {
    const char* s;
    Duration want;
  } cases[] = {
      {"10", 10 * kSecond},
      {"500ms", 500 * kMillisecond},
      {"2 分钟", 2 * kMinute},
      {"1.5h", 90 * kMinute},
      {"-2m", -2 * kMinute},
      {"3Day", 3 * day},
      {"2WEEK", 14 * day},
      {"1month", 30 * day},
      {"1个月", 30 * day},
      {"1y", 366 * day},
      {"1年", 366 * day},
      {"7秒", 7 * kSecond},
      {"2 months", def},
      {" 15 ", def},
      {"abc", def},
      {"", def},
      {"1h30m", def},
      {"1e3s", def},
      {"3Ms", def},
      {"1.2.3s", def},
      {"1e300", def},  // the "e" starts the unit
      {"99999999999999y", Duration(std::numeric_limits<Duration::rep>::max())},
      {"-99999999999999y", Duration(std::numeric_limits<Duration::rep>::min())},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseDurationEx(c.s, def), c.want) << c.s;
}

}  // namespace
}  // namespace ostrel
