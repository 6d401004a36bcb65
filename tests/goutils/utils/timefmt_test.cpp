// Time texts, placeholders, interval alignment and location choice, in a fixed local zone.
#include "goutils/utils/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

using ostrel::Duration;
using ostrel::Location;
using ostrel::Time;
using ostrel::UnixZeroTime;
using ostrel::ZeroTime;

// Local time is China Standard Time (+08:00, no daylight saving) for these tests.
class TimeFmtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static Time Local(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
    return Time::Date(y, mo, d, h, mi, s, ns, Location::Local());
  }
};

TEST_F(TimeFmtTest, ParseTimeFmtPlaceholders) {
  Time t = Local(2024, 3, 5, 13, 47, 10);
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"log/$yyyy$/#mm##dd#_$hc$.txt", "log/2024/0305_n.txt"},
      {"#yyyy#$yy$#yy#", "20242424"},
      {"$hh$:$mi$:#ss# #hh#:#mi#:$ss$", "13:47:10 13:47:10"},
      {"$doy$ #doy# $HC$ #HC# #hc#", "065 065 N N n"},
      {"$qu$ #qu#", "45 45"},
      {"$timeid$ #timeid#", "134710 134710"},
      {"$YYYY$ $yyyy #yyyy$ $$", "$YYYY$ $yyyy #yyyy$ $$"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseTimeFmt(c.text, t), c.want) << c.text;
  EXPECT_EQ(ParseTimeFmt("$qu$", Local(2024, 3, 5, 14, 0, 0)), "00");
  EXPECT_EQ(ParseTimeFmt("$doy$", Local(2024, 2, 1, 0, 0, 0)), "032");
  // Fields are those of the time's own location.
  EXPECT_EQ(ParseTimeFmt("$dd$ $hh$", t.UTC()), "05 05");
}

TEST_F(TimeFmtTest, TimeTexts) {
  Time t = Local(2024, 3, 5, 9, 7, 3, 120500000);
  EXPECT_EQ(DateTimeIDString(t), "240305090703");
  EXPECT_EQ(DateString(t), "2024-03-05");
  EXPECT_EQ(DateTimeString3(t), "2024-03-05 09:07:03.12");
  EXPECT_EQ(DateTimeString3(Local(2024, 3, 5, 9, 7, 3, 999999)), "2024-03-05 09:07:03");
  EXPECT_EQ(DateTimeString3(ZeroTime), "");
  EXPECT_EQ(DateTimeStringForShortShow(t), "0305 09:07:03");
  EXPECT_EQ(DateTimeStringForShortShow(ZeroTime.Local()), "");
  EXPECT_EQ(DayOfYear(Local(2024, 12, 31, 0, 0, 0)), "366");
  EXPECT_EQ(ToHourChr(Local(2024, 1, 1, 0, 0, 0)), "a");
  EXPECT_EQ(ToHourChrUpcase(Local(2024, 1, 1, 23, 0, 0)), "X");
  EXPECT_EQ(NowIDString().size(), 12u);
}

TEST_F(TimeFmtTest, DurationStr) {
  using std::chrono::nanoseconds;
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(1500000), "1.5ms"},
      {nanoseconds(250000000), "250ms"},
      {nanoseconds(-1500000), "-1.5ms"},
      {nanoseconds(45000000000), "45s"},
      {nanoseconds(90700000000), "1m30s"},
      {nanoseconds(3661900000000), "1h1m1s"},
      {nanoseconds(3605000000000), "1h0m5s"},
      {nanoseconds(-90000000000), "-1m30s"},
      {nanoseconds(-90900000000), "-1m30s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DurationStr(c.d), c.want) << c.d.count();
}

TEST_F(TimeFmtTest, HumanTimeStr) {
  struct {
    std::int64_t s;
    const char* want;
  } cases[] = {
      {59, "59秒"},
      {60, "1分"},
      {3600, "1时"},
      {86400, "1天"},
      {0, "0秒"},
      {-1, ""},
      {90061, "1天 1时 1分 1秒"},
      {86401, "1天 1秒"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HumanTimeStr(c.s), c.want) << c.s;
  EXPECT_EQ(HumanDuration(std::chrono::milliseconds(61999)), "1分 1秒");
}

TEST_F(TimeFmtTest, CalendarHelpers) {
  EXPECT_EQ(GetMonthDayN(1900, 2), 28);
  EXPECT_EQ(GetMonthDayN(2000, 2), 29);
  EXPECT_EQ(GetMonthDayN(2024, 2), 29);
  EXPECT_EQ(GetMonthDayN(2023, 4), 30);
  EXPECT_EQ(GetMonthDayN(2023, 12), 31);
  EXPECT_EQ(GetMonthDayN(2023, 13), 0);
  EXPECT_EQ(GetMonthDayN(2023, 0), 0);
  EXPECT_EQ(NextMonthYM(2023, 12), std::make_pair(2024, 1));
  EXPECT_EQ(NextMonthYM(2023, 5), std::make_pair(2023, 6));
}

TEST_F(TimeFmtTest, TimeIsUnixZero) {
  EXPECT_TRUE(TimeIsUnixZero(ZeroTime));
  EXPECT_TRUE(TimeIsUnixZero(Time::Unix(0, 500000000, Location::UTC())));
  EXPECT_FALSE(TimeIsUnixZero(Time::Unix(1, 0, Location::UTC())));
  EXPECT_TRUE(TimeIsUnixZero(Time::Unix(-86400 * 3650, 0, Location::UTC())));
  EXPECT_TRUE(TimeIsUnixZero(UnixZeroTime()));
}

TEST_F(TimeFmtTest, LocationCopy) {
  const Location* tokyo = Location::Fixed("JST", 9 * 3600);
  Time t = Time::Unix(1700000000, 5, Location::UTC());
  Time y1960 = Time::Date(1960, 6, 1, 0, 0, 0, 0, tokyo);
  struct {
    Time reference;
    const Location* want;
  } cases[] = {
      {ZeroTime, Location::Local()},
      {ZeroTime.In(tokyo), Location::UTC()},
      {Time::Unix(1600000000, 0, tokyo), tokyo},
      {UnixZeroTime(), Location::Local()},
      {UnixZeroTime().UTC(), Location::UTC()},
      {y1960, Location::UTC()},
  };
  for (const auto& c : cases) {
    Time got = LocationCopy(t, c.reference);
    EXPECT_TRUE(got.Equal(t)) << c.reference.String();
    EXPECT_EQ(got.Loc(), c.want) << c.reference.String();
  }
}

TEST_F(TimeFmtTest, FixintervalOffsetTime) {
  Time t = Local(2024, 3, 5, 13, 47, 10, 5);
  EXPECT_EQ(FixintervalOffsetTime(t, ostrel::kHour, 0), Local(2024, 3, 5, 13, 0, 0));
  EXPECT_EQ(FixintervalOffsetTime(t, ostrel::kHour, -1), Local(2024, 3, 5, 12, 0, 0));
  EXPECT_EQ(FixintervalOffsetTime(t, ostrel::kHour, 1), Local(2024, 3, 5, 14, 0, 0));
  EXPECT_EQ(FixintervalOffsetTime(t, 15 * ostrel::kMinute + ostrel::kMillisecond, 0),
            Local(2024, 3, 5, 13, 45, 0));
  // Day slots start at 00:00 UTC, which is 08:00 here.
  EXPECT_EQ(FixintervalOffsetTime(t, 24 * ostrel::kHour, 0), Local(2024, 3, 5, 8, 0, 0));
  // The result takes the location of the given time.
  Time in_utc = FixintervalOffsetTime(t.UTC(), ostrel::kHour, 0);
  EXPECT_EQ(in_utc, Time::Date(2024, 3, 5, 5, 0, 0, 0, Location::UTC()));
  EXPECT_EQ(FixintervalOffsetTime(t, ostrel::kMillisecond * 999, 0), t);
  EXPECT_EQ(FixintervalOffsetTime(t, ostrel::kSecond, INT64_MAX), t);
}

}  // namespace
}  // namespace goutils::utils
