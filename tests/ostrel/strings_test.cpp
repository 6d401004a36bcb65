// Text helpers: splitting, padding, case-insensitive replacement, hexadecimal forms and
// JSON string bodies, against the forms other packages rely on.
#include "ostrel/strings.h"

#include <gtest/gtest.h>

#include <vector>

#include "ostrel/panic.h"

namespace ostrel {
namespace {

TEST(Strings, TrimAndSplit) {
  EXPECT_EQ(Trim(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(Trim("\vx\v"), "\vx\v");  // only blank, tab, CR and LF

  struct {
    const char* s;
    const char* sep;
    const char* before;
    const char* after;
  } cases[] = {
      {"", "=", "", ""},        {"k=v=w", "=", "k", "v=w"}, {"novalue", "=", "novalue", ""},
      {"中文", "", "中", "文"}, {"a::b", "::", "a", "b"},
  };
  for (const auto& c : cases) {
    auto [before, after] = Split2Str(c.s, c.sep);
    EXPECT_EQ(before, c.before) << c.s;
    EXPECT_EQ(after, c.after) << c.s;
  }
}

TEST(Strings, SplitQuantifiersUnits) {
  struct {
    const char* s;
    const char* number;
    const char* unit;
  } cases[] = {
      {"1.5h", "1.5", "h"}, {"2 分钟", "2", "分钟"}, {"-3\tday", "-3", "day"},
      {" 15 ", " 15 ", ""},  // no unit: the text as given, not trimmed
      {"ms", "", "ms"},     {"1h30m", "1", "h30m"},  {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [number, unit] = SplitQuantifiersUnits(c.s);
    EXPECT_EQ(number, c.number) << c.s;
    EXPECT_EQ(unit, c.unit) << c.s;
  }
}

TEST(Strings, GetBetween) {
  const char* s = "x[one]y[two]z";
  EXPECT_EQ(GetBetween(s, "[", "]", 0), "one");
  EXPECT_EQ(GetBetween(s, "[", "]", 1), "two");
  EXPECT_EQ(GetBetween(s, "[", "]", 2), "");
  EXPECT_EQ(GetBetween("[a", "[", "]", 0), "");
  EXPECT_EQ(GetBetween("<<a>>b<<c>>", "<<", ">>", 1), "c");
  // Stops when what remains is not longer than the start marker.
  EXPECT_EQ(GetBetween("[a][", "[", "]", 1), "");
}

TEST(Strings, PrefixesSuffixesAndLeft) {
  EXPECT_EQ(LeftStr("中文ab", 3), "中文a");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  EXPECT_EQ(LeftStr("ab", 0), "");
  EXPECT_EQ(CheckAddSuffix("dir", "/"), "dir/");
  EXPECT_EQ(CheckAddSuffix("dir/", "/"), "dir/");
  EXPECT_EQ(CheckTrimPrefix("plg.hello", "plg."), std::make_pair(std::string_view("hello"), true));
  EXPECT_EQ(CheckTrimPrefix("net.x", "plg."), std::make_pair(std::string_view("net.x"), false));
  EXPECT_EQ(CheckTrimQuoteChr("\"a b\"", '"'), "a b");
  EXPECT_EQ(CheckTrimQuoteChr("\"\"", '"'), "\"\"");
  EXPECT_EQ(CheckTrimQuoteChr("\"ab", '"'), "\"ab");
}

TEST(Strings, ReplaceAll) {
  struct {
    const char* s;
    const char* old_text;
    const char* repl;
    const char* want;
  } cases[] = {
      {"ABC abc Abc", "abc", "x", "x x x"},
      {"ABC abc", "abc", "$0!", "ABC! abc!"},
      {"ABC abc", "abc", "${0}-$$", "ABC-$ abc-$"},
      {"pass=$$pwd$$", "$$PWD$$", "pa$s1", "pass=pa$s1"},    // "$" plus a name stays
      {"a.c abc", "a.c", "[$1 ${x} $]", "[$1 ${x} $] abc"},  // old is literal
      {"ΣΑΣ", "σας", "ok", "ok"},                            // Unicode case folding
      {"ab", "", "-", "-a-b-"},
      {"中文", "", "|", "|中|文|"},
      {"abc", "\xff", "x", "abc"},  // old not valid UTF-8: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.s, c.old_text, c.repl), c.want) << c.s << " / " << c.old_text;
  }
}

TEST(Strings, PaddingForWidth) {
  struct {
    const char* s;
    int width;
    const char* fill;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"7", 3, "0", "007", "700"},   {"x", 4, "ab", "abax", "xaba"},   {"x", 3, "", "  x", "x  "},
      {"abc", 3, "0", "abc", "abc"}, {"abcd", 3, "0", "abcd", "abcd"}, {"x", -1, "0", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddPrefixForWidth(c.s, c.width, c.fill), c.prefix) << c.s << " " << c.width;
    EXPECT_EQ(AddSuffixForWidth(c.s, c.width, c.fill), c.suffix) << c.s << " " << c.width;
  }
}

TEST(Strings, HexForms) {
  EXPECT_EQ(BufToHexStr("\x01\xab", 0, " "), "01 AB ");
  EXPECT_EQ(BufToHexStr("\x01\xab\xff", 2, ""), "01AB");
  EXPECT_EQ(BufToHexStr("\x01", 9, ","), "01,");

  struct {
    const char* hex;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"01 0A\r\nff", {0x01, 0x0A, 0xFF}},
      {"01zz02", {0x01}},
      {"abc", {0xAB}},
      {"0\t1", {}},  // tabs are not removed
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> got;
    int n = RangeByteFromHexStr(c.hex, [&](std::uint8_t b) {
      got.push_back(b);
      return true;
    });
    EXPECT_EQ(got, c.want) << c.hex;
    EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.hex;
  }
  int calls = 0;
  EXPECT_EQ(RangeByteFromHexStr("010203", [&](std::uint8_t) { return ++calls < 2; }), 2);

  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('B'), 11);
  EXPECT_FALSE(IsHexChar('g'));
  EXPECT_TRUE(CheckByteIn('\n', "\r\n"));
  EXPECT_EQ(TrimRightBytes("abc\r\n\r", "\r\n"), "abc");
}

TEST(Strings, HashesAndAddresses) {
  EXPECT_EQ(MD5Buf(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Buf("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HashStr("ab", 10), (97 + 98) % 10);
  EXPECT_EQ(HashStr("\xff", 7), 255 % 7);  // bytes count as 0..255
  EXPECT_THROW(HashStr("a", 0), Panic);
  int x = 0;
  std::string addr = ObjectHexAddr(&x);
  EXPECT_EQ(addr, ObjectHexAddr(&x));
  EXPECT_EQ(addr.substr(0, 2), "0x");
  EXPECT_EQ(std::stoull(addr.substr(2), nullptr, 16), reinterpret_cast<std::uintptr_t>(&x));
}

TEST(Strings, EscapeJsonStrSimple) {
  EXPECT_EQ(EscapeJsonStrSimple("a\"b\\c\b\t\n\f\r"), "a\\\"b\\\\c\\b\\t\\n\\f\\r");
  // Other control bytes cannot stand raw in JSON; the rest is written as it is.
  EXPECT_EQ(EscapeJsonStrSimple(std::string("\x01\0/中", 6)), "\\u0001\\u0000/中");
  EXPECT_EQ(EscapeJsonStrSimple("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace ostrel
