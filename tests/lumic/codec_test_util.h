// Helpers of the binary codec tests: hexadecimal byte strings and nodes of the kinds that
// JSON text does not give (dates, byte strings, extensions, 32-bit floats).
#pragma once

#include <string>
#include <string_view>

#include "lumic/value.h"

namespace lumic::testing_util {

// "cc 80" or "cc80" -> the bytes 0xCC 0x80.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// A node allocated by itself holding the bytes (an Ext node: the type byte first).
inline ValueRef BytesNode(ValueType kind, std::string_view bytes, std::uint8_t ext = 0) {
  ValueRef n = NewValue(kind);
  n->PutTextCopy(bytes);
  n->SetExtTypeByte(ext);
  return n;
}

inline ValueRef TimeNode(std::int64_t unix_nanos) {
  ValueRef n = NewValue(ValueType::DateTime);
  n->PutInt(unix_nanos);
  return n;
}

}  // namespace lumic::testing_util
