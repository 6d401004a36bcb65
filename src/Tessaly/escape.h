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

namespace detail {

// A mask whose lowest set high bit marks the first byte of x that needs escaping.
inline std::uint64_t EscapeMask(std::uint64_t x, JsonEscapeMode mode) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t q = x ^ (0x22 * kOnes);
  std::uint64_t b = x ^ (0x5C * kOnes);
  std::uint64_t m =
      ((x - 0x20 * kOnes) & ~x & kHigh) | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
  if (mode != JsonEscapeMode::Raw) m |= x & kHigh;
  return m;
}

}  // namespace detail

// The same, with short texts that need no escaping (most keys) copied inline, by two
// overlapping loads and stores.
[[gnu::always_inline]] inline char* EscapeJsonShort(char* dst, std::string_view s,
                                                    JsonEscapeMode mode) {
  std::size_t n = s.size();
  const char* p = s.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    __builtin_memcpy(&a, p, 8);
    __builtin_memcpy(&b, p + n - 8, 8);
    if ((detail::EscapeMask(a, mode) | detail::EscapeMask(b, mode)) == 0) {
      __builtin_memcpy(dst, &a, 8);
      __builtin_memcpy(dst + n - 8, &b, 8);
      return dst + n;
    }
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    __builtin_memcpy(&a, p, 4);
    __builtin_memcpy(&b, p + n - 4, 4);
    if (detail::EscapeMask(a | static_cast<std::uint64_t>(b) << 32, mode) == 0) {
      __builtin_memcpy(dst, &a, 4);
      __builtin_memcpy(dst + n - 4, &b, 4);
      return dst + n;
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
