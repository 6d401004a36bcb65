// Escaping of text for JSON string literals and its inverse, and the hexadecimal text of
// bytes. Each appends to a caller's buffer so that a writer fills one buffer per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessaly {

// How text is escaped for a JSON string literal. Every mode escapes the double quote, the
// backslash and the control bytes below 0x20.
enum class JsonEscapeMode : std::uint8_t {
  Raw,    // bytes from 0x80 on are copied unchanged
  Ascii,  // characters from U+0080 on as \u escapes (surrogate pairs above U+FFFF)
  Utf8,   // characters from U+0080 on in UTF-8; invalid bytes become U+FFFD
};

// The most bytes that escaping n input bytes can produce, plus the slack EscapeJsonTo uses.
constexpr std::size_t EscapedJsonRoom(std::size_t n) {
  return 6 * n + 8;
}

// Writes s escaped at dst, which has EscapedJsonRoom(s.size()) bytes free; returns the end.
char* EscapeJsonTo(char* dst, std::string_view s, JsonEscapeMode mode);

// The same, with short texts that need no escaping (most keys) copied inline.
inline char* EscapeJsonShort(char* dst, std::string_view s, JsonEscapeMode mode) {
  if (s.size() <= 16) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w[2] = {0x4141414141414141ULL, 0x4141414141414141ULL};  // "A" needs nothing
    __builtin_memcpy(w, s.data(), s.size());
    std::uint64_t m = 0;
    for (std::uint64_t x : w) {
      m |= ((x - 0x20 * kOnes) & ~x & kHigh) |
           (((x ^ (0x22 * kOnes)) - kOnes) & ~(x ^ (0x22 * kOnes)) & kHigh) |
           (((x ^ (0x5C * kOnes)) - kOnes) & ~(x ^ (0x5C * kOnes)) & kHigh);
      if (mode != JsonEscapeMode::Raw) m |= x & kHigh;
    }
    if (m == 0) {
      __builtin_memcpy(dst, w, 16);
      return dst + s.size();
    }
  }
  return EscapeJsonTo(dst, s, mode);
}

// Appends text escaped for a JSON string: with non_ascii, characters from U+0080 on become
// \u escapes, else they stay in UTF-8. Control bytes other than \b \t \n \f \r are \u00XX.
std::string& EscapeJsonbyte(std::string_view text, bool non_ascii, std::string& out);

// Undoes backslash escapes (\" \' \/ \\ \a \b \f \n \r \t \v \uXXXX) and, with percent,
// %XX escapes of bytes from 32 on other than "0"-"9" and "a"-"f"; appends to out.
std::string& UnEscapeStr(std::string_view in, bool percent, std::string& out);
std::string ParserEscapeStr(std::string_view in);

// Two upper-case hexadecimal digits per byte, no separators.
std::string& Binary2Hex(std::string_view bytes, std::string& out);
std::string Bin2Hex(std::string_view bytes);

// The bytes of a text, without copying; the caller must not change them.
inline std::span<const std::uint8_t> FastString2Byte(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tessaly
