// The formatter against the expected printed forms, one table per argument family.
#include "ostrel/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Format, Integers) {
  Check({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%+v %+v", 5, -1.5), "5 -1.5"},
      {Sprintf("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {Sprintf("%#x %#o", 255, 8), "0xff 010"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%c%c", 0x4E2D, 'a'), "中a"},
      {Sprintf("%q", Value::Int32(0x41)), "'A'"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
  });
}

TEST(Format, FloatDefaultForm) {
  Check({
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 123456.7), "123456.7"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", -2.5), "-2.5"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 16777216.0f), "1.6777216e+07"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%v %v", INFINITY, -INFINITY), "+Inf -Inf"},
      {Sprintf("%f %.2f %.0f", 1.5, 2.675, 2.5), "1.500000 2.67 2"},
      {Sprintf("%e %g %.3g", 1234.5678, 1e-7, 1234.5678), "1.234568e+03 1e-07 1.23e+03"},
      {Sprintf("%6.2f|%-8.3f|", 3.14159, 2.0), "  3.14|2.000   |"},
  });
}

TEST(Format, TextsAndQuoting) {
  Check({
      {Sprintf("%s|%v", "abc", std::string("x")), "abc|x"},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%4s|", "中文"), "  中文|"},
      {Sprintf("%.2s", "中文字"), "中文"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%q", "中\xff"), "\"中\\xff\""},
      {Sprintf("%q", "\u00a0\u200b"), "\"\\u00a0\\u200b\""},
      {Sprintf("%x %X", "hi", "hi"), "6869 6869"},
      {Sprintf("%% %d%%", 5), "% 5%"},
      {Sprintf("%t %v", true, false), "true false"},
  });
}

TEST(Format, ValuesAndErrors) {
  List list{Value(1), Value("a"), Value(), Value(2.5)};
  Error err = NewError("boom");
  Error none;
  Check({
      {Sprintf("%v", list), "[1 a <nil> 2.5]"},
      {Sprintf("%v", Value()), "<nil>"},
      {Sprintf("%v|%s", err, err), "boom|boom"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%s", none), "%!s(<nil>)"},
      {Sprintf("%v", Bytes::Copy("\x01\x02")), "[1 2]"},
      {Sprintf("%s|%x", Bytes::Copy("ab"), Bytes::Copy("ab")), "ab|6162"},
      {Sprintf("%v", Duration(90 * kSecond + 700 * kMillisecond)), "1m30.7s"},
      {Sprintf("%d", Duration(1500)), "1500"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
  });
}

TEST(Format, ArgumentErrors) {
  Check({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%z", Value::Int64(3)), "%!z(int64=3)"},
  });
}

TEST(Format, SprintSpacing) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprintln("a", 1), "a 1\n");
}

}  // namespace
}  // namespace ostrel
