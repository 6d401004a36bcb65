// Hexadecimal digits: one value function, with the two answers callers need for a character
// that is not a digit.
#pragma once

#include <cstdint>

namespace ostrel {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other character, which readers refuse.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexChar(char c) {
  return HexDigitValue(c) >= 0;
}

// The value of a hexadecimal digit, 0 for any other character.
constexpr std::uint8_t HexValue(char c) {
  const int v = HexDigitValue(c);
  return static_cast<std::uint8_t>(v < 0 ? 0 : v);
}

}  // namespace ostrel
