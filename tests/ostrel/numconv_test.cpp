// Numbers from texts and from values of any type, including the float syntax and the
// saturation of out-of-range conversions.
#include "ostrel/numconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/timeutil.h"

namespace ostrel {
namespace {

TEST(NumConv, Integers) {
  struct {
    const char* s;
    std::int64_t int_def;    // StrToIntDef(s, -7)
    std::int64_t int64_def;  // StrToInt64Def(s, -7)
  } cases[] = {
      {"-12", -12, -12},
      {"+12", 12, 12},
      {"0x1F", -7, 31},
      {"0X1F", -7, -7},
      {"-0x1F", -7, -7},
      {"0x", -7, -7},
      {"0xFFFFFFFFFFFFFFFF", -7, -7},
      {" 1", -7, -7},
      {"1.5", -7, -7},
      {"+-1", -7, -7},
      {"", -7, -7},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", -7, -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToIntDef(c.s, -7), c.int_def) << c.s;
    EXPECT_EQ(StrToInt64Def(c.s, -7), c.int64_def) << c.s;
  }
}

TEST(NumConv, Floats) {
  struct {
    const char* s;
    double want;  // -7 is the default
  } cases[] = {
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1.", 1},
      {"+1e3", 1000},
      {"1E-2", 0.01},
      {"1_000.5", 1000.5},
      {"0x1p-2", 0.25},
      {"0x_1.8p1", 3},
      {"1e-400", 0},  // underflow is no
                      // error
      {"1e400", -7},  // beyond the 64-bit range
      {"0x1", -7},    // a hexadecimal float needs its exponent
      {"1__0", -7},
      {"_1", -7},
      {"1_", -7},
      {"1_.5", -7},
      {"1e", -7},
      {".", -7},
      {"", -7},
      {" 1", -7},
      {"1,5", -7},
      {"1.5.5", -7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrToFloat64Def(c.s, -7), c.want) << c.s;

  EXPECT_EQ(StrToFloat64Def("-Infinity", 0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(StrToFloat64Def("INF", 0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(StrToFloat64Def("NaN", 0)));
  EXPECT_EQ(StrToFloat64Def("-nan", -7), -7);
  EXPECT_EQ(StrToFloat64Def("infin", -7), -7);
}

TEST(NumConv, StrTo3Float64) {
  using T = std::array<double, 3>;
  EXPECT_EQ(StrTo3Float64("1, 2", ","), (T{1, 2, 0}));
  EXPECT_EQ(StrTo3Float64("x,2,3,4", ","), (T{0, 2, 3}));
  EXPECT_EQ(StrTo3Float64(" 1.5 ; -2 ;3;junk", ";"), (T{1.5, -2, 3}));
  EXPECT_EQ(StrTo3Float64("", ","), (T{0, 0, 0}));
}

TEST(NumConv, GetInt32Value) {
  struct {
    Value v;
    std::int32_t want;  // -7 is the default
  } cases[] = {
      {Value("2.5"), 3},
      {Value("-2.5"), -3},
      {Value("abc"), -7},
      {Value("1e20"), INT32_MAX},  // saturates
      {Value("-1e20"), INT32_MIN},
      {Value("NaN"), -7},
      {Value(), 0},
      {Value(7u), 7},
      {Value(4294967295u), -1},  // default text read, then cut to 32 bits
      {Value(true), 1},
      {Value(false), 0},
      {Value(std::int64_t{0x100000005}), 5},
      {Value(std::uint64_t{0xFFFFFFFF}), -1},
      {Value(2.5f), 3},
      {Value(-0.4), 0},
      {Value(std::nan("")), -7},
      {Value(1e300), INT32_MAX},
      {Value(Time::Unix(1700000000, 0, Location::UTC())), 1700000000},
      {Value(kSecond), 0},  // a duration prints as "1s"
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetInt32Value(c.v, -7), c.want) << ToString(c.v);
}

TEST(NumConv, GetStrValue) {
  struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "def"},
      {Value("text"), "text"},
      {Value(-12), "-12"},
      {Value::Int32(5), "5"},
      {Value(Bytes::Copy("raw")), "raw"},
      {Value(ZeroTime), ""},
      {Value(Time::Date(2024, 3, 5, 13, 7, 9, 0, Location::UTC())), "2024-03-05 13:07:09"},
      {Value(1.5), "1.500000"},
      {Value(0.25f), "0.250000"},
      {Value(7u), "def"},
      {Value(true), "def"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetStrValue(c.v, "def"), c.want) << ToString(c.v);
}

}  // namespace
}  // namespace ostrel
