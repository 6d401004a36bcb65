// MessagePack lead bytes and their format families; the reader and writer themselves are
// the node's LoadFromMsgPack and ToMsgPack (lumic/msgpack.cpp).
#pragma once

#include <cstdint>

namespace lumic {

// One MessagePack lead byte.
struct MsgPackCode {
  std::uint8_t c = 0;

  // Positive and negative fixint.
  constexpr bool IsFixedNum() const { return c <= 0x7F || c >= 0xE0; }
  constexpr bool IsInt() const { return IsFixedNum() || (c >= 0xCC && c <= 0xD3); }
  constexpr bool IsFixedStr() const { return c >= 0xA0 && c <= 0xBF; }
  constexpr bool IsStr() const { return IsFixedStr() || (c >= 0xD9 && c <= 0xDB); }
  constexpr bool IsBin() const { return c >= 0xC4 && c <= 0xC6; }
  constexpr bool IsArray() const { return (c >= 0x90 && c <= 0x9F) || c == 0xDC || c == 0xDD; }
  constexpr bool IsMap() const { return (c >= 0x80 && c <= 0x8F) || c == 0xDE || c == 0xDF; }
  constexpr bool IsExt() const { return (c >= 0xC7 && c <= 0xC9) || (c >= 0xD4 && c <= 0xD8); }
  // Timestamp 32, 64 or 96: fixext 4, fixext 8 or ext 8 with extension type -1.
  constexpr bool IsTime(std::uint8_t ext_type) const {
    return (c == 0xD6 || c == 0xD7 || c == 0xC7) && ext_type == 0xFF;
  }
};

}  // namespace lumic
