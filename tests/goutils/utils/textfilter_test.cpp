// Character filters and the trimming of UTF-8 texts to a byte budget.
#include "goutils/utils/textfilter.h"

#include <gtest/gtest.h>

namespace goutils::utils {
namespace {

TEST(TextFilter, CharClasses) {
  EXPECT_TRUE(IsChineseChar(U'中'));
  EXPECT_TRUE(IsChineseChar(0x4E00));
  EXPECT_TRUE(IsChineseChar(0x9FA5));
  EXPECT_FALSE(IsChineseChar(0x9FA6));
  EXPECT_FALSE(IsChineseChar(U'。'));
  EXPECT_TRUE(IsAsciiPrintChar('\t'));
  EXPECT_TRUE(IsAsciiPrintChar('~'));
  EXPECT_FALSE(IsAsciiPrintChar(0x7F));
  EXPECT_FALSE(IsAsciiPrintChar('\v'));
}

TEST(TextFilter, DelNonChineseChar) {
  struct {
    std::string in;
    std::string ex;     // with "_" as replacement
    std::string plain;  // removed characters dropped
  } cases[] = {
      {"€ab\x01\x02中é", "ab_中_", "ab中"},
      {"中文 ok\r\n", "中文 ok\r\n", "中文 ok\r\n"},
      {"a\xff\xfe"
       "b",
       "a_b", "ab"},
      {"😀😀", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DelNonChineseCharEx(c.in, U'_'), c.ex) << c.in;
    EXPECT_EQ(DelNonChineseChar(c.in), c.plain) << c.in;
  }
  EXPECT_EQ(DelNonChineseCharEx("a€b", U'。'), "a。b");
}

TEST(TextFilter, TrimUtf8) {
  std::string cjk;
  for (int i = 0; i < 30; i++)
    cjk += "中";
  EXPECT_EQ(TrimUtf8Str(cjk, 80), cjk.substr(0, 78));
  EXPECT_EQ(TrimUtf8Str(cjk, 90), cjk);
  struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"ab中", 4, "ab"},
      {"ab中", 5, "ab中"},
      {"a\x80"
       "b",
       2, "ab"},  // stray continuation byte
      {"a\xe4\xb8"
       "b",
       10, "ab"},  // cut sequence
      {"\xc0\xaf"
       "x",
       10, "x"},  // overlong form
      {"\xed\xa0\x80"
       "x",
       10, "x"},  // surrogate
      {"\xf4\x90\x80\x80"
       "x",
       10, "x"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80"
       "a",
       4, "\xf0\x9f\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimUtf8Str(c.in, c.max), c.want) << c.in;
  ostrel::Bytes buf = TrimUtf8Buf(ostrel::Bytes::Copy("x\xffy中"), 4);
  EXPECT_EQ(buf.str(), "xy");
}

}  // namespace
}  // namespace goutils::utils
