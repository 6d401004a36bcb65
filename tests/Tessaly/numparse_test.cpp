// The decimal parsers: what they accept, their error texts, and correctly rounded values.
#include "Tessaly/numparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ostrel/format.h"

namespace tessaly {
namespace {

TEST(ParseInt64, ValuesAndErrors) {
  struct {
    const char* in;
    std::int64_t want;
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"-42", -42, ""},
      {"123456789012345678", 123456789012345678, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", 0, "cannot parse int64 from empty string"},
      {"-", 0, "cannot parse int64 from \"-\""},
      {"+5", 0, "cannot parse int64 from \"+5\""},
      {"x", 0, "cannot parse int64 from \"x\""},
      {"12a", 0, "unparsed tail left after parsing int64 form \"12a\": \"a\""},
      {" 1", 0, "cannot parse int64 from \" 1\""},
      {"9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"1234567890123456789x", 0,
       "strconv.ParseInt: parsing \"1234567890123456789x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.in);
    EXPECT_EQ(ostrel::ErrText(err), c.err) << c.in;
    if (!err) {
      EXPECT_EQ(v, c.want) << c.in;
    }
    EXPECT_EQ(StrToIntDef(c.in, 7), err ? 7 : c.want) << c.in;
  }
}

TEST(ParseFloat, ValuesAndErrors) {
  struct {
    const char* in;
    double want;
    const char* err;
  } cases[] = {
      {"1.5", 1.5, ""},
      {"-0.25", -0.25, ""},
      {"1.e5", 100000, ""},
      {"2E-3", 0.002, ""},
      {"1e400", HUGE_VAL, ""},
      {"-1e400", -HUGE_VAL, ""},
      {"1e-400", 0, ""},
      {"-INF", -HUGE_VAL, ""},
      {"+inf", HUGE_VAL, ""},
      {"12345678901.234567890", 12345678901.234567890, ""},
      {"123456789012345678901", 123456789012345678901.0, ""},
      {"", 0, "cannot parse float64 from empty string"},
      {"-", 0, "cannot parse float64 from \"-\""},
      {"1.", 0, "cannot parse fractional part in \"1.\""},
      {"1e", 0, "cannot parse exponent in \"1e\""},
      {"1e+", 0, "cannot parse exponent in \"1e+\""},
      {"1e5x", 0, "cannot parse float64 from \"1e5x\""},
      {"1.5x", 0, "cannot parse float64 from \"1.5x\""},
      {".5", 0, "unparsed tail left after parsing float64 from \".5\": \".5\""},
      {"+5", 0, "unparsed tail left after parsing float64 from \"+5\": \"+5\""},
      {"1234567890123456789x", 0,
       "strconv.ParseFloat: parsing \"1234567890123456789x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseFloat(c.in);
    EXPECT_EQ(ostrel::ErrText(err), c.err) << c.in;
    if (!err) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
  EXPECT_TRUE(std::isnan(StrToFloatDef("nan", 7)));
  EXPECT_EQ(StrToFloatDef("abc", 7), 7);
}

// Every double written in its shortest form reads back as itself, and a decimal text reads
// as the nearest double, as strtod gives it.
TEST(ParseFloat, RoundTripsAndRoundsCorrectly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = ShortestFixed(v);
    EXPECT_EQ(StrToFloatDef(text, 0), v) << text;
    std::string g = ostrel::FormatFloat(v, 'e', 16, 64);
    EXPECT_EQ(StrToFloatDef(g, 0), std::strtod(g.c_str(), nullptr)) << g;
  }
  EXPECT_EQ(StrToFloatDef("0.12345678901234567", 0), 0.12345678901234567);
  EXPECT_EQ(StrToFloatDef("9007199254740993", 0), 9007199254740992.0);
}

// The quick conversion of w × 10^q either declines or gives what strtod gives: on random
// mantissas and exponents, on halfway cases and at the ends of the range.
TEST(DecimalToDouble, AgreesWithStrtodOrDeclines) {
  auto check = [](std::uint64_t w, int q) {
    std::string text = std::to_string(w) + "e" + std::to_string(q);
    double quick;
    if (DecimalToDouble(w, q, quick)) {
      EXPECT_EQ(quick, std::strtod(text.c_str(), nullptr)) << text;
    }
  };
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; i++) {
    std::uint64_t w = rng() >> (rng() % 64);
    int q = static_cast<int>(rng() % 700) - 350;
    check(w, q);
  }
  struct {
    std::uint64_t w;
    int q;
  } edges[] = {
      {9007199254740993, 0},
      {9007199254740995, 0},
      {1, 23},
      {17976931348623157, 292},
      {17976931348623158, 292},
      {22250738585072014, -324},
      {22250738585072011, -324},
      {49406564584124654, -340},
      {1, -342},
      {1, 308},
      {9999999999999999999ULL, 289},
      {7, -1},
      {0, 100},
      {5, -324},
  };
  for (const auto& e : edges)
    check(e.w, e.q);
  double v;
  ASSERT_TRUE(DecimalToDouble(123456789012345678, -17, v));
  EXPECT_EQ(v, 1.23456789012345678);
}

TEST(ShortestFixed, MatchesTheFormatter) {
  double values[] = {0,
                     -0.0,
                     5,
                     0.5,
                     1e-7,
                     1e21,
                     1e23,
                     0.1,
                     123.456,
                     -2.5e-300,
                     5e-324,
                     1.7976931348623157e308,
                     static_cast<double>(0.1f)};
  for (double v : values)
    EXPECT_EQ(ShortestFixed(v), ostrel::FormatFloat(v, 'f', -1, 64)) << v;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; i++) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) {
      EXPECT_EQ(ShortestFixed(v), ostrel::FormatFloat(v, 'f', -1, 64));
    }
  }
  // Measured values with few digits take a shorter road to the same text.
  for (int i = 0; i < 200000; i++) {
    double v =
        static_cast<double>(static_cast<std::int64_t>(rng() % 2000000000000) - 1000000000000) /
        std::pow(10.0, static_cast<double>(rng() % 20));
    ASSERT_EQ(ShortestFixed(v), ostrel::FormatFloat(v, 'f', -1, 64)) << v;
  }
  for (double v :
       {1e-7, 9.999999999999999e14, 1e15, 0.3, 2.675, 1.0000000000000002, 123456789012345.6}) {
    EXPECT_EQ(ShortestFixed(v), ostrel::FormatFloat(v, 'f', -1, 64)) << v;
  }
  EXPECT_EQ(ShortestFixed(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(ShortestFixed(1e21), "1000000000000000000000");
  EXPECT_EQ(ShortestFixed(HUGE_VAL), "+Inf");
  EXPECT_EQ(ShortestFixed(std::nan("")), "NaN");
}

}  // namespace
}  // namespace tessaly
