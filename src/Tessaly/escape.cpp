// JSON string escaping (word-at-a-time over plain ASCII), unescaping and hexadecimal text.
#include "Tessaly/escape.h"

#include <emmintrin.h>

#include <cstring>

#include "ostrel/hex_digit.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace tessaly {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

constexpr std::uint64_t HasZeroByte(std::uint64_t v) {
  return (v - kOnes) & ~v & kHigh;
}

// A mask whose lowest set high bit marks the first byte of x that needs escaping.
inline std::uint64_t EscapeMask(std::uint64_t x, JsonEscapeMode mode) {
  std::uint64_t m = ((x - 0x20 * kOnes) & ~x & kHigh) | HasZeroByte(x ^ (0x22 * kOnes)) |
                    HasZeroByte(x ^ (0x5C * kOnes));
  if (mode != JsonEscapeMode::Raw) m |= x & kHigh;
  return m;
}

// Two upper-case hexadecimal digits for each byte value.
struct HexPairs {
  char pairs[256][2];
  constexpr HexPairs() : pairs() {
    for (int i = 0; i < 256; i++) {
      pairs[i][0] = kHexUpper[i >> 4];
      pairs[i][1] = kHexUpper[i & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

inline char* PutU4(char* d, unsigned v) {
  d[0] = '\\';
  d[1] = 'u';
  std::memcpy(d + 2, kHexPairs.pairs[(v >> 8) & 0xFF], 2);
  std::memcpy(d + 4, kHexPairs.pairs[v & 0xFF], 2);
  return d + 6;
}

inline bool IsCont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// One UTF-8 character at p (its first byte from 0x80 on): its code point and width, or
// U+FFFD and 1 for a byte that begins no valid sequence.
[[gnu::always_inline]] inline ostrel::DecodedRune DecodeAt(const unsigned char* p,
                                                           const unsigned char* end) {
  unsigned char b0 = p[0];
  std::ptrdiff_t n = end - p;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n >= 2 && IsCont(p[1])) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n >= 3 && IsCont(p[1]) && IsCont(p[2]) && !(b0 == 0xE0 && p[1] < 0xA0) &&
        !(b0 == 0xED && p[1] > 0x9F)) {
      return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n >= 4 && IsCont(p[1]) && IsCont(p[2]) && IsCont(p[3]) && !(b0 == 0xF0 && p[1] < 0x90) &&
        !(b0 == 0xF4 && p[1] > 0x8F)) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                    (p[3] & 0x3F)),
              4};
    }
  }
  return {ostrel::kRuneError, 1};
}

// How each byte below 0x80 is written: its escape (two or six characters) or, with length
// 0, the byte itself.
struct AsciiEscapes {
  struct Entry {
    char text[7] = {};
    std::uint8_t len = 0;
  } e[128];
  constexpr AsciiEscapes() : e() {
    for (int c = 0; c < 0x20; c++) {
      e[c] = {{'\\', 'u', '0', '0', kHexUpper[c >> 4], kHexUpper[c & 15], 0}, 6};
    }
    e['"'] = {{'\\', '"'}, 2};
    e['\\'] = {{'\\', '\\'}, 2};
    e['\b'] = {{'\\', 'b'}, 2};
    e['\t'] = {{'\\', 't'}, 2};
    e['\n'] = {{'\\', 'n'}, 2};
    e['\f'] = {{'\\', 'f'}, 2};
    e['\r'] = {{'\\', 'r'}, 2};
  }
};
constexpr AsciiEscapes kAsciiEscapes;

inline char* PutAsciiByte(char* d, unsigned char c) {
  const AsciiEscapes::Entry& e = kAsciiEscapes.e[c];
  if (e.len == 0) {
    *d = static_cast<char>(c);
    return d + 1;
  }
  std::memcpy(d, &e, 8);  // the room holds the slack
  return d + e.len;
}

// Whether 16 bytes begin with five characters of three bytes each, none of them a
// surrogate and none overlong (leads E1-EC and EE-EF): most CJK text.
inline bool FiveThreeByteChars(__m128i x) {
  const __m128i mask =
      _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, 0);
  const __m128i want = _mm_setr_epi8(-32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128,
                                     -128, -32, -128, -128, 0);
  int shape = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(x, mask), want));
  __m128i nibble = _mm_and_si128(x, _mm_set1_epi8(0x0F));
  int odd = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(nibble, _mm_setzero_si128()),
                                           _mm_cmpeq_epi8(nibble, _mm_set1_epi8(0x0D))));
  return shape == 0xFFFF && (odd & 0x1249) == 0;
}

// Four hexadecimal digits at s[i], or -1.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; k++) {
    int h = ostrel::HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

char* EscapeJsonTo(char* d, std::string_view s, JsonEscapeMode mode) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      std::memcpy(d, p, 8);  // the room holds this slack
      std::uint64_t m = detail::EscapeMask(x, mode);
      if (m == 0) {
        p += 8;
        d += 8;
        continue;
      }
      int k = __builtin_ctzll(m) >> 3;
      p += k;
      d += k;
      break;
    }
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80 || mode == JsonEscapeMode::Raw) {
      d = c < 0x80 ? PutAsciiByte(d, c) : (*d = static_cast<char>(c), d + 1);
      p++;
      continue;
    }
    if (mode == JsonEscapeMode::Utf8) {
      // Valid multi-byte characters are copied as they are, fifteen bytes of three-byte
      // characters at a time (the room holds the sixteenth).
      while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
        if (end - p >= 16) {
          __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          if (FiveThreeByteChars(x)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
            p += 15;
            d += 15;
            continue;
          }
        }
        auto b0 = static_cast<unsigned char>(p[0]);
        if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && end - p >= 3 &&
            IsCont(static_cast<unsigned char>(p[1])) && IsCont(static_cast<unsigned char>(p[2]))) {
          std::memcpy(d, p, 3);
          p += 3;
          d += 3;
          continue;
        }
        std::size_t w = DecodeAt(reinterpret_cast<const unsigned char*>(p),
                                 reinterpret_cast<const unsigned char*>(end))
                            .width;
        if (w == 1) {
          std::memcpy(d, "\xEF\xBF\xBD", 3);
          d += 3;
          p++;
          continue;
        }
        std::memcpy(d, p, w);
        p += w;
        d += w;
      }
      continue;
    }
    // A run of characters from U+0080 on, as \u escapes.
    do {
      auto b0 = static_cast<unsigned char>(p[0]);
      if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && end - p >= 3 &&
          IsCont(static_cast<unsigned char>(p[1])) && IsCont(static_cast<unsigned char>(p[2]))) {
        d = PutU4(d, (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(p[1]) & 0x3Fu) << 6 |
                         (static_cast<unsigned char>(p[2]) & 0x3Fu));
        p += 3;
        continue;
      }
      ostrel::DecodedRune r = DecodeAt(reinterpret_cast<const unsigned char*>(p),
                                       reinterpret_cast<const unsigned char*>(end));
      if (r.rune > 0xFFFF) {
        char32_t v = r.rune - 0x10000;
        d = PutU4(d, 0xD800 + static_cast<unsigned>(v >> 10));
        d = PutU4(d, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        d = PutU4(d, static_cast<unsigned>(r.rune));
      }
      p += r.width;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
  }
  return d;
}

std::string& EscapeJsonbyte(std::string_view text, bool non_ascii, std::string& out) {
  if (out.empty()) out.reserve(2 * text.size());
  std::size_t base = out.size();
  out.resize(base + EscapedJsonRoom(text.size()));
  char* end = EscapeJsonTo(out.data() + base, text,
                           non_ascii ? JsonEscapeMode::Ascii : JsonEscapeMode::Utf8);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::string& UnEscapeStr(std::string_view in, bool percent, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '%' && percent) {
      int hi = i + 1 < in.size() ? ostrel::HexDigitValue(in[i + 1]) : -1;
      int lo = hi >= 0 && i + 2 < in.size() ? ostrel::HexDigitValue(in[i + 2]) : -1;
      if (lo < 0) {
        // Fewer than two digits: the sign and the digit found stay as they are.
        std::size_t n = hi >= 0 ? 2 : 1;
        out.append(in.substr(i, n));
        i += n;
        continue;
      }
      int v = hi * 16 + lo;
      // Bytes that read as digits ("0"-"9", "a"-"f") stay escaped; "%41" still gives "A".
      bool digit_like = (v >= '0' && v <= '9') || (v >= 'a' && v <= 'f');
      if (v >= 32 && !digit_like) {
        out += static_cast<char>(v);
      } else {
        out.append(in.substr(i, 3));
      }
      i += 3;
      continue;
    }
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (i + 1 == in.size()) {
      out += '\\';  // a backslash at the very end stays
      break;
    }
    char e = in[i + 1];
    i += 2;
    if (int ctl = ostrel::ControlEscape(e); ctl >= 0) {
      out += static_cast<char>(ctl);
      continue;
    }
    switch (e) {
      case '"':
      case '\'':
      case '/':
      case '\\':
        out += e;
        break;
      case 'u': {
        std::size_t n = 0;
        unsigned v = 0;
        while (n < 4 && i + n < in.size() && ostrel::HexDigitValue(in[i + n]) >= 0) {
          v = v * 16 + static_cast<unsigned>(ostrel::HexDigitValue(in[i + n]));
          n++;
        }
        i += n;
        if (n == 0) {
          out += 'u';
          break;
        }
        char32_t r = v;
        // A high surrogate followed by a low one is one character.
        if (n == 4 && v >= 0xD800 && v < 0xDC00 && i + 6 <= in.size() && in[i] == '\\' &&
            in[i + 1] == 'u') {
          int low = Hex4(in, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((v - 0xD800) << 10) + static_cast<unsigned>(low - 0xDC00);
            i += 6;
          }
        }
        ostrel::AppendUtf8(out, r);
        break;
      }
      default:
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

std::string ParserEscapeStr(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  return UnEscapeStr(in, false, out);
}

std::string& Binary2Hex(std::string_view bytes, std::string& out) {
  std::size_t base = out.size();
  out.resize(base + 2 * bytes.size());
  char* d = out.data() + base;
  for (unsigned char b : bytes) {
    *d++ = kHexUpper[b >> 4];
    *d++ = kHexUpper[b & 15];
  }
  return out;
}

std::string Bin2Hex(std::string_view bytes) {
  std::string out;
  return Binary2Hex(bytes, out);
}

}  // namespace tessaly
