// Day numbers and the JSON date texts.
#include "Tessaly/datetime.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaly {
namespace {

using ostrel::Location;
using ostrel::Time;

std::string Local(Time t) {
  return t.Local().Format("2006-01-02 15:04:05.000");
}

TEST(TDateTime, ToTime) {
  EXPECT_EQ(Local(TDateTime(0).ToTime()), "1899-12-30 00:00:00.000");
  EXPECT_EQ(Local(TDateTime(0.25).ToTime()), "1899-12-30 06:00:00.000");
  EXPECT_EQ(Local(TDateTime(2.5).ToTime()), "1900-01-01 12:00:00.000");
  // 0.9999 of a millisecond adds nothing.
  EXPECT_EQ(Local(TDateTime(0.9999 / 86400000.0).ToTime()), "1899-12-30 00:00:00.000");
  EXPECT_EQ(Local(TDateTime(1.5 / 86400000.0).ToTime()), "1899-12-30 00:00:00.001");
  // Beyond the span of 64-bit nanoseconds the result is held at its end, never undefined.
  EXPECT_EQ(TDateTime(1e300).ToTime().Year(), TDateTime(106751).ToTime().Year());
}

TEST(TDateTime, Time2DayTime) {
  EXPECT_EQ(Time2DayTime(Time()), 0);
  Time t = Time::Date(2024, 5, 6, 12, 0, 0, 0, Location::Local());
  double d = Time2DayTime(t);
  EXPECT_GT(d, 45292);
  EXPECT_LT(d, 45658);
  EXPECT_DOUBLE_EQ(d - std::floor(d), 0.5);
  EXPECT_TRUE(TDateTime(d).ToTime().Equal(t));
  TDateTime w;
  w.WrapTime2Self(t);
  EXPECT_EQ(w.value, d);
}

TEST(ParserJsonTime, Forms) {
  struct {
    const char* in;
    std::int64_t unix;  // expected seconds, or INT64_MIN for an error
    const char* err;
  } cases[] = {
      {"/Date(1700000000000)/", 1700000000, ""},
      {"Date(1700000000)", 1700000, ""},  // ten characters are milliseconds
      {"Date(170000000)", 170000000, ""},
      {"/Date(1700000000123)/", 1700000000, ""},
      {"/Date(1700000000000+0800)/", 1700000000, ""},
      {"/Date(-5)/", -5, ""},  // a leading minus is the number's own sign
      {"/Date(-1700000000000)/", -1700000000, ""},
      {"/Date(123)", INT64_MIN, "invalidate json dateTime format"},
      {"date(1)", INT64_MIN, "invalidate json dateTime format"},
      {"Date()", INT64_MIN, "invalidate json dateTime format"},
      {"Date(12x)", INT64_MIN, "invalidate json dateTime format"},
      {"Date(12+0)", INT64_MIN, "invalidate json dateTime format"},
      {"Date(x+08)", INT64_MIN, "cannot parse int64 from \"x\""},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParserJsonTime(c.in);
    EXPECT_EQ(ostrel::ErrText(err), c.err) << c.in;
    if (!err) {
      EXPECT_EQ(t.Unix(), c.unix) << c.in;
      EXPECT_EQ(t.Nanosecond(), 0) << c.in;
      EXPECT_EQ(t.Loc(), Location::Local()) << c.in;
    }
  }
}

}  // namespace
}  // namespace tessaly
