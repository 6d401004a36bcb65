// Flags, rounding, bases and the log level filter.
#include "goutils/utils/strnum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "goutils/utils/logop.h"

namespace goutils::utils {
namespace {

TEST(StrNum, TryStrToBool) {
  for (const char* t : {"true", "TRUE", "1", "YES", "yes", "是"}) {
    EXPECT_TRUE(TryStrToBool(t, false)) << t;
  }
  for (const char* t : {"True", "on", "0", "false", "Yes", " true", "否"}) {
    EXPECT_FALSE(TryStrToBool(t, true)) << t;
  }
  EXPECT_TRUE(TryStrToBool("", true));
  EXPECT_FALSE(TryStrToBool("", false));
  EXPECT_EQ(Bool2Str(true), "true");
  EXPECT_EQ(Bool2Str(false), "false");
}

TEST(StrNum, StrToFloat32Def) {
  struct {
    const char* text;
    float want;
  } cases[] = {
      {"1.5", 1.5f},
      {"-0x1p-2", -0.25f},
      {"1_000.5", 1000.5f},
      {"0.1", 0.1f},
      {"3.4028234e38", 3.4028234e38f},
      {"3.4028236e38", -7},  // beyond the 32-bit range
      {"1e39", -7},
      {"1e-50", 0},
      {"Inf", std::numeric_limits<float>::infinity()},
      {"1.5x", -7},
      {"", -7},
      {" 1", -7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrToFloat32Def(c.text, -7), c.want) << c.text;
  EXPECT_TRUE(std::isnan(StrToFloat32Def("nan", -7)));
}

TEST(StrNum, HexToInt) {
  EXPECT_EQ(HexToInt("ff"), 255);
  EXPECT_EQ(HexToInt("1A2b"), 0x1A2B);
  EXPECT_EQ(HexToInt(""), 0);
  EXPECT_EQ(HexToInt("FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(HexToInt("7FFFFFFFFFFFFFFF"), INT64_MAX);
  EXPECT_EQ(HexToInt("0x1"), -1);
  EXPECT_EQ(HexToInt("1g"), -1);
  EXPECT_EQ(HexToInt("10000000000000000"), -1);
}

TEST(StrNum, Round64) {
  EXPECT_DOUBLE_EQ(Round64(1.25, 1), 1.3);
  EXPECT_DOUBLE_EQ(Round64(-2.5, 0), -3);
  EXPECT_DOUBLE_EQ(Round64(2.4, 0), 2);
  EXPECT_DOUBLE_EQ(Round64(1234.5, -2), 1200);
  EXPECT_DOUBLE_EQ(Round64(-1250, -2), -1300);
  EXPECT_DOUBLE_EQ(Round64(3.14159, 3), 3.142);
}

TEST(StrNum, DecimalToAny) {
  EXPECT_EQ(DecimalToAny(255, 16), "FF");
  EXPECT_EQ(DecimalToAny(10, 2), "1010");
  EXPECT_EQ(DecimalToAny(7, 16), "7");
  EXPECT_EQ(DecimalToAny(35, 8), "43");
  EXPECT_EQ(DecimalToAny(0, 16), "");
  EXPECT_EQ(DecimalToAny(-5, 10), "");
  EXPECT_EQ(DecimalToAny(5, 1), "");
  EXPECT_EQ(DecimalToAny(5, 17), "");
}

TEST(LogOp, IsFilter) {
  struct {
    int op, filter, level;
    bool want;
  } cases[] = {
      {1, 4, 4, true}, {1, 4, 5, false}, {2, 4, 5, true}, {2, 4, 3, false},
      {3, 4, 3, true}, {3, 4, 5, false}, {0, 4, 1, true}, {9, 4, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFilter(c.op, c.filter, c.level), c.want) << c.op << " " << c.level;
  }
}

}  // namespace
}  // namespace goutils::utils
