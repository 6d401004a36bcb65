// The forms TryStrToTime reads, the order it tries them in, and what it refuses.
#include "goutils/utils/trystrtotime.h"

#include <gtest/gtest.h>

namespace goutils::utils {
namespace {

using ostrel::Location;
using ostrel::Time;

TEST(TryStrToTime, Forms) {
  const Location* loc = Location::Fixed("CST", 8 * 3600);
  const Time def = Time::Unix(42, 0, loc);
  auto at = [&](std::int64_t y, int mo, int d, int h, int mi, int s, int ns = 0) {
    return Time::Date(y, mo, d, h, mi, s, ns, loc);
  };
  struct {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-01-02 03:04:05", at(2024, 1, 2, 3, 4, 5)},
      {"2024/01/02 03:04:05", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02/03:04:05", at(2024, 1, 2, 3, 4, 5)},
      {"2024 01 02 03 04 05", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 3:04:05", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05.5", at(2024, 1, 2, 3, 4, 5, 500000000)},
      {"2024-01-02 03:04:05,123456789123", at(2024, 1, 2, 3, 4, 5, 123456789)},
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05.25Z", at(2024, 1, 2, 3, 4, 5, 250000000)},
      {"20241024164345", at(2024, 10, 24, 16, 43, 45)},
      {"2024/01/02", at(2024, 1, 2, 0, 0, 0)},
      {"2024-02-29", at(2024, 2, 29, 0, 0, 0)},
      {"20240102", at(2024, 1, 2, 0, 0, 0)},
      {"03:04:05", at(0, 1, 1, 3, 4, 5)},
      {"3:04:05.5", at(0, 1, 1, 3, 4, 5, 500000000)},
      {"12:30", at(0, 1, 1, 12, 30, 0)},
      // Refused: empty, out of range, wrong widths, extra text.
      {"", def},
      {"2024-02-30", def},
      {"2023-02-29", def},
      {"2024-13-01", def},
      {"2024-01-02 24:00:00", def},
      {"2024-01-02 23:60:00", def},
      {"24-01-02", def},
      {"2024-1-02", def},
      {"12:5", def},
      {"2024-01-02 03:04:05 x", def},
      {"2024-01-02T03:04:05+08:00", def},
      {"now", def},
  };
  for (const auto& c : cases) {
    Time got = TryStrToTime(c.text, loc, def);
    EXPECT_EQ(got, c.want) << c.text << " gave " << got.String();
  }
}

TEST(TryStrToTime, ReadsWallClockInTheGivenLocation) {
  const Location* east = Location::Fixed("E", 3600);
  Time t = TryStrToTime("2024-01-02T03:04:05Z", east, Time());
  EXPECT_EQ(t.Loc(), east);
  EXPECT_EQ(t.UTC().Format("15:04"), "02:04");
  EXPECT_EQ(TryStrToTime("2024-01-02", nullptr, Time()).Loc(), Location::Local());
}

}  // namespace
}  // namespace goutils::utils
