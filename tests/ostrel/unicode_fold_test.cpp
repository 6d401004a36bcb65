// Simple case folding: the orbit of a character and equality of texts under folding.
#include <gtest/gtest.h>

#include "ostrel/unicode.h"

namespace ostrel {
namespace {

TEST(SimpleFold, WalksTheOrbit) {
  const struct {
    char32_t in, want;
  } cases[] = {
      {'A', 'a'},           {'a', 'A'},           {'K', 'k'},     {'k', 0x212A},  {0x212A, 'K'},
      {'s', 0x17F},         {0x17F, 'S'},         {0xDF, 0x1E9E}, {0x1E9E, 0xDF}, {0x3A3, 0x3C2},
      {0x3C2, 0x3C3},       {0x3C3, 0x3A3},       {'1', '1'},     {0x130, 0x130}, {0x4E2D, 0x4E2D},
      {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SimpleFold(c.in), c.want) << std::hex << static_cast<unsigned>(c.in);
}

TEST(EqualFold, Table) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"abc", "ABD", false},
      {"k", "\u212A", true},              // KELVIN SIGN
      {"\u03A3", "\u03C2", true},         // capital and final sigma
      {"stra\u00DFe", "STRASSE", false},  // simple folding only
      {"\u00DF", "\u1E9E", true},
      {"\xff", "\xfe", true},  // invalid bytes both read as U+FFFD
      {"ab", "abc", false},
      {"", "", true},
      {"@", "`", false},  // 0x40 and 0x60 are not a letter pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace ostrel
