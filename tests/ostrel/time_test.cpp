// Calendar arithmetic, layouts and durations against their expected forms.
#include "ostrel/time.h"

#include <gtest/gtest.h>

#include "ostrel/clock.h"
#include "testutil/threads.h"

namespace ostrel {
namespace {

const Location* Utc() {
  return Location::UTC();
}

TEST(Time, ZeroTimeAndUnix) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format("2006-01-02 15:04:05"), "0001-01-01 00:00:00");
  EXPECT_EQ(zero, zero.UTC());
  EXPECT_FALSE(zero == zero.Local());
  Time t = Time::Unix(0, 0, Utc());
  EXPECT_EQ(t.Format("2006-01-02 15:04:05 Mon"), "1970-01-01 00:00:00 Thu");
  EXPECT_EQ(Time::Unix(-1, 0, Utc()).Format("2006-01-02 15:04:05"), "1969-12-31 23:59:59");
}

// Nanosecond counts saturate only beyond the 64-bit range, also where the seconds alone
// would overflow (-9223372037 s plus a fraction is still in range).
TEST(Time, UnixNanoAtTheLimits) {
  EXPECT_EQ(Time::UnixNano(INT64_MIN, Utc()).UnixNano(), INT64_MIN);
  EXPECT_EQ(Time::UnixNano(INT64_MAX, Utc()).UnixNano(), INT64_MAX);
  EXPECT_EQ(Time::Unix(-9223372037, 0, Utc()).UnixNano(), INT64_MIN);
  EXPECT_EQ(Time::Unix(9223372036, 999999999, Utc()).UnixNano(), INT64_MAX);
  EXPECT_EQ(Time::Unix(INT64_MIN / 2, 0, Utc()).UnixNano(), INT64_MIN);
  EXPECT_EQ(Time::Unix(-1, 5, Utc()).UnixNano(), -999999995);
}

TEST(Time, FormatLayouts) {
  Time t = Time::Date(2024, 3, 5, 13, 7, 9, 120000000, Location::Fixed("CST", 8 * 3600));
  struct {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 13:07:09"},
      {"06/1/2 3:4:5 PM", "24/3/5 1:7:9 PM"},
      {"Jan January Mon Monday", "Mar March Tue Tuesday"},
      {"_2|__2|002", " 5| 65|065"},
      {"15:04:05.000|.999|,00", "13:07:09.120|.12|,12"},
      {"-0700 -07:00 Z07:00 MST", "+0800 +08:00 +08:00 CST"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T13:07:09+08:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
  EXPECT_EQ(t.UTC().Format("Z07:00 MST"), "Z UTC");
  EXPECT_EQ(t.String(), "2024-03-05 13:07:09.12 +0800 CST");
}

TEST(Time, DateNormalises) {
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0, 0, Utc()).Format("2006-01-02"), "2024-01-01");
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0, Utc()).Format("2006-01-02"), "2024-02-29");
  EXPECT_EQ(Time::Date(2024, 1, 1, 25, 0, -1, 0, Utc()).Format("2006-01-02 15:04:05"),
            "2024-01-02 00:59:59");
}

TEST(Time, Parse) {
  auto ok = [](const char* layout, const char* value) {
    auto [t, err] = ParseTime(layout, value, Location::UTC());
    EXPECT_EQ(err, nullptr) << layout << " " << value << ": " << ErrText(err);
    return t.Format("2006-01-02 15:04:05.999999999 -0700");
  };
  EXPECT_EQ(ok("2006-01-02 15:04:05", "2024-01-02 3:04:05"), "2024-01-02 03:04:05 +0000");
  EXPECT_EQ(ok("2006-01-02 15:04:05", "2024-01-02 03:04:05.25"), "2024-01-02 03:04:05.25 +0000");
  EXPECT_EQ(ok("15:04", "12:30"), "0000-01-01 12:30:00 +0000");
  EXPECT_EQ(ok("04", "00"), "0000-01-01 00:00:00 +0000");
  EXPECT_EQ(ok("2006-01-02T15:04:05Z07:00", "2024-01-02T03:04:05+08:00"),
            "2024-01-02 03:04:05 +0800");
  EXPECT_EQ(ok("20060102150405", "20241024164345"), "2024-10-24 16:43:45 +0000");
  // An optional fraction takes every digit given, the first nine counting.
  EXPECT_EQ(ok("15:04:05.999", "12:00:00.1234567891"), "0000-01-01 12:00:00.123456789 +0000");

  struct {
    const char* layout;
    const char* value;
    const char* err;
  } bad[] = {
      {"2006-01-02", "2024-02-30", "parsing time \"2024-02-30\": day out of range"},
      {"2006-01-02", "2024-13-01", "parsing time \"2024-13-01\": month out of range"},
      {"15:04", "24:00", "parsing time \"24:00\": hour out of range"},
      {"2006-01-02", "2024-1-02",
       "parsing time \"2024-1-02\" as \"2006-01-02\": cannot parse \"1-02\" as \"01\""},
      {"2006", "2024x", "parsing time \"2024x\": extra text: \"x\""},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(ErrText(ParseTime(c.layout, c.value).err), c.err) << c.value;
  }
}

TEST(Time, DurationTexts) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(999), "999ns"},
      {Duration(1500), "1.5µs"},
      {Duration(1500000), "1.5ms"},
      {3661 * kSecond + 900 * kMillisecond, "1h1m1.9s"},
      {-90 * kSecond, "-1m30s"},
      {kHour + 5 * kSecond, "1h0m5s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(Time, ParseDurationTexts) {
  struct {
    const char* text;
    std::int64_t ns;
    const char* err;
  } cases[] = {
      {"300ms", 300000000, nullptr},
      {"-1.5h", -5400000000000, nullptr},
      {"2h45m", 9900000000000, nullptr},
      {"1µs", 1000, nullptr},
      {"0", 0, nullptr},
      {"", 0, "time: invalid duration \"\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"9999999999h", 0, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseGoDuration(c.text);
    EXPECT_EQ(ErrText(err), c.err ? c.err : "") << c.text;
    if (!c.err) {
      EXPECT_EQ(d.count(), c.ns) << c.text;
    }
  }
}

TEST(Clock, ManualClockWakesWaiters) {
  ManualClock clock;
  Time start = clock.Now();
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> woke{false};
  std::atomic<int> looks{0};
  MonoTime deadline = clock.Mono() + 30 * kSecond;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, deadline, [&] {
      looks++;
      return false;
    });
    woke = true;
  });
  clock.Advance(29 * kSecond);
  // Two more looks after the move: in between the waiter read the clock and waited on.
  const int seen = looks.load();
  EXPECT_TRUE(testutil::Eventually([&] { return looks.load() >= seen + 2; }));
  EXPECT_FALSE(woke);
  clock.Advance(kSecond);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now().Sub(start), 30 * kSecond);
}

}  // namespace
}  // namespace ostrel
