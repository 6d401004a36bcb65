// SQL, JSON and URL escaping and the undoing of line escapes.
#include "goutils/utils/escape.h"

#include <gtest/gtest.h>

namespace goutils::utils {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(Escape, EscapeSQLStr) {
  const TextCase cases[] = {
      {"O'Brien\\x", "O''Brien\\\\x"},
      {"''", "''''"},
      {"中文\"; --", "中文\"; --"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeSQLStr(c.in), c.want) << c.in;
}

TEST(Escape, UnEscapeStr4Line) {
  const TextCase cases[] = {
      {"a\\tb", "a\tb"},
      {"\\n\\r\\a\\b\\f\\v", std::string("\n\r\a\b\f\v")},
      {"\\\"\\'\\/\\\\", "\"'/\\"},
      {"\\q\\1", "q1"},
      {"end\\", "end"},
      {"\\\xe4\xb8\xad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnEscapeStr4Line(c.in), c.want) << c.in;
}

TEST(Escape, EscapeJsonStr) {
  const TextCase cases[] = {
      {"é", "é"},
      {"中", "\\u4E2D"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"\b\t\n\f\r\"\\", "\\b\\t\\n\\f\\r\\\"\\\\"},
      {std::string("\x01\x7f", 2), "\\u0001\x7f"},
      {"/<>", "/<>"},
      {"\xff", "\\uFFFD"},
      {"Ā", "\\u0100"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeJsonStr(c.in), c.want) << c.in;
}

TEST(Escape, Binary2Hex) {
  EXPECT_EQ(Binary2Hex(std::string("\x01\xab\x00", 3)), "01AB00");
  EXPECT_EQ(Binary2Hex(ostrel::Bytes::Copy("\xff")), "FF");
  EXPECT_EQ(Binary2Hex(std::string_view()), "");
}

TEST(Escape, EscapeExUrl) {
  const std::string text = "a b/c?d@e:f&g=h+i$,;~-_.中";
  struct {
    int mode;
    const char* want;
  } cases[] = {
      {1, "a%20b/c%3Fd@e:f&g=h+i$,;~-_.%E4%B8%AD"},
      {2, "a%20b%2Fc?d%40e%3Af&g=h+i$,;~-_.%E4%B8%AD"},
      {3, "a+b%2Fc%3Fd%40e%3Af%26g%3Dh%2Bi%24%2C%3B~-_.%E4%B8%AD"},
      {4, "a%20b/c?d@e:f&g=h+i$,;~-_.%E4%B8%AD"},
      {0, "a%20b%2Fc%3Fd%40e%3Af%26g%3Dh%2Bi%24%2C%3B~-_.%E4%B8%AD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeExUrl(text, c.mode), c.want) << c.mode;
  EXPECT_EQ(EscapeExUrl("plain-Text_1.0~", 3), "plain-Text_1.0~");
  EXPECT_EQ(EscapeExUrl("!*()'%", 4), "%21%2A%28%29%27%25");
  EXPECT_EQ(UrlEncodeStr("2024-01-02 03:04:05"), "2024-01-02+03%3A04%3A05");
}

}  // namespace
}  // namespace goutils::utils
