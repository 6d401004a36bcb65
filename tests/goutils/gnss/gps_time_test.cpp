// GPS weeks, seconds of week and the placement of a time of week near a reference.
#include "goutils/gnss/gps_time.h"

#include <gtest/gtest.h>

#include "goutils/gnss/navi_sys.h"

namespace goutils::gnss {
namespace {

ostrel::Time Utc(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return ostrel::Time::Date(y, mo, d, h, mi, s, ns, ostrel::Location::UTC());
}

TEST(GnssGpsTime, WeeksAndSecondsOfWeek) {
  const GpsWeekTime w = ToGPSTime(Utc(1980, 1, 13, 0, 0, 0));
  EXPECT_EQ(w.Week, 1);
  EXPECT_EQ(w.Seconds, 0);
  const GpsWeekTime w2 = ToGPSTime(Utc(2024, 5, 6, 0, 0, 30, 500000000));  // a Monday
  EXPECT_EQ(w2.Week, 2313);
  EXPECT_DOUBLE_EQ(w2.Seconds, 86430.5);
  EXPECT_DOUBLE_EQ(Time2GpsT(Utc(1980, 1, 6, 0, 0, 1, 500000000)), 1.5);
  EXPECT_DOUBLE_EQ(Time2GpsT(Utc(2024, 5, 6, 0, 0, 30, 500000000)), 86430.5);
  EXPECT_TRUE(UTC2GPSTime(Utc(2024, 1, 1, 0, 0, 0)).Equal(Utc(2024, 1, 1, 0, 0, 18)));
  EXPECT_EQ(RTKGPSDelaySecs(ostrel::Time()), 9999);
  EXPECT_NEAR(RTKGPSDelaySecs(GetNowGPST()), 0, 5);
}

TEST(GnssGpsTime, TimeOfWeekNearTheReference) {
  const ostrel::Time sunday = Utc(2024, 5, 5, 0, 0, 10);
  const ostrel::Time saturday_end = Utc(2024, 5, 4, 23, 59, 55);
  EXPECT_TRUE(TOW2Time(sunday, 604800000 - 5000).Equal(saturday_end));
  EXPECT_TRUE(TOW2Time(sunday, -5000).Equal(saturday_end));
  EXPECT_TRUE(TOW2Time(sunday, 20000).Equal(Utc(2024, 5, 5, 0, 0, 20)));
  // Wednesday noon, tow of Monday morning: the same week.
  EXPECT_TRUE(
      TOW2Time(Utc(2024, 5, 8, 12, 0, 0), 86400000 + 3600000).Equal(Utc(2024, 5, 6, 1, 0, 0)));
  // Saturday night, tow early in the week: the next week.
  EXPECT_TRUE(TOW2Time(Utc(2024, 5, 11, 23, 0, 0), 1000).Equal(Utc(2024, 5, 12, 0, 0, 1)));
}

TEST(GnssGpsTime, SystemEpochs) {
  EXPECT_TRUE(GetStartTime(kNaviGps).Equal(Utc(1980, 1, 6, 0, 0, 0)));
  EXPECT_TRUE(GetStartTime(kNaviBeiDou).Equal(Utc(2006, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(GetStartTime(kNaviGalileo).Equal(Utc(1999, 8, 22, 0, 0, 0)));
  EXPECT_TRUE(GetStartTime(kNaviGlonass).Equal(GetStartTime(kNaviGps)));
}

}  // namespace
}  // namespace goutils::gnss
