// JSON escaping and unescaping, and hexadecimal text.
#include "Tessaly/escape.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

std::string Esc(std::string_view s, bool ascii) {
  std::string out;
  return EscapeJsonbyte(s, ascii, out);
}

TEST(EscapeJsonbyte, Forms) {
  struct {
    std::string in;
    const char* ascii;
    const char* utf8;
  } cases[] = {
      {"plain / text", "plain / text", "plain / text"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r"},
      {"\a\v\x01\x1f\x7f", "\\u0007\\u000B\\u0001\\u001F\x7f", "\\u0007\\u000B\\u0001\\u001F\x7f"},
      {"é", "\\u00E9", "é"},
      {"中文", "\\u4E2D\\u6587", "中文"},
      {"😀", "\\uD83D\\uDE00", "😀"},
      {"\xff", "\\uFFFD", "\xEF\xBF\xBD"},
      {"long plain ascii run then é and \"quote\"",
       "long plain ascii run then \\u00E9 and \\\"quote\\\"",
       "long plain ascii run then é and \\\"quote\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Esc(c.in, true), c.ascii) << c.in;
    EXPECT_EQ(Esc(c.in, false), c.utf8) << c.in;
  }
  std::string out = "x";
  EXPECT_EQ(EscapeJsonbyte("y", true, out), "xy");
}

TEST(EscapeJsonTo, RawModeKeepsHighBytes) {
  std::string in = "\xff\xfe\"\x01";
  std::string out(EscapedJsonRoom(in.size()), '\0');
  out.resize(
      static_cast<std::size_t>(EscapeJsonTo(out.data(), in, JsonEscapeMode::Raw) - out.data()));
  EXPECT_EQ(out, "\xff\xfe\\\"\\u0001");
}

TEST(UnEscapeStr, Forms) {
  struct {
    const char* in;
    bool percent;
    const char* want;
  } cases[] = {
      {"a\\nb\\t\\\"\\'\\/\\\\", false, "a\nb\t\"'/\\"},
      {"\\a\\v\\b\\f\\r", false, "\a\v\b\f\r"},
      {"\\u0041B", false, "AB"},
      {"\\uZZ", false, "uZZ"},
      {"\\u41", false, "A"},
      {"\\q", false, "\\q"},
      {"end\\", false, "end\\"},
      {"\\U0001F600", false, "\\U0001F600"},
      {"\\uD83D\\uDE00", false, "😀"},
      {"\\uD83Dx", false, "\xEF\xBF\xBDx"},
      {"%41%30%4", true, "A%30%4"},
      {"%41", false, "%41"},
      {"%1F%zz", true, "%1F%zz"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(UnEscapeStr(c.in, c.percent, out), c.want) << c.in;
  }
  EXPECT_EQ(ParserEscapeStr("a\\nb"), "a\nb");
}

TEST(Hex, UpperCaseWithoutSeparators) {
  EXPECT_EQ(Bin2Hex(std::string("\x0a\xff", 2)), "0AFF");
  EXPECT_EQ(Bin2Hex(""), "");
  std::string out = "p:";
  EXPECT_EQ(Binary2Hex("\x01", out), "p:01");
}

}  // namespace
}  // namespace tessaly
