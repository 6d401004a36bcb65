// UTF-8 decoding and encoding, printable test and simple case mappings.
#include "ostrel/unicode.h"

#include <algorithm>

#include "ostrel/unicode_tables.h"

namespace ostrel {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    if (b0 == 0xE0 && at(1) < 0xA0) return {kRuneError, 1};  // overlong
    if (b0 == 0xED && at(1) > 0x9F) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (b0 == 0xF0 && at(1) < 0x90) return {kRuneError, 1};
    if (b0 == 0xF4 && at(1) > 0x8F) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t start = s.size() - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    start--;
  DecodedRune r = DecodeRune(s.substr(start));
  if (start + r.width != s.size()) return {kRuneError, 1};
  return r;
}

std::size_t Utf8CutBefore(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;
  return n;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += DecodeRune(s.substr(i)).width;
    }
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.width == 1) return false;
    i += r.width;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.width == 1 && r.rune == kRuneError) {
      AppendUtf8(out, kRuneError);
    } else {
      out.append(s, i, r.width);
    }
    i += r.width;
  }
  return out;
}

static bool InRanges(char32_t r, const unicode_data::RuneRange* table, std::size_t n) {
  const auto* it = std::upper_bound(
      table, table + n, r, [](char32_t v, const unicode_data::RuneRange& g) { return v < g.lo; });
  return it != table && r <= (it - 1)->hi;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(r, unicode_data::kPrint, unicode_data::kPrintSize);
}

bool IsLetterRune(char32_t r) {
  return InRanges(r, unicode_data::kLetter, unicode_data::kLetterSize);
}

bool IsMarkRune(char32_t r) {
  return InRanges(r, unicode_data::kMark, unicode_data::kMarkSize);
}

static char32_t MapCase(char32_t r, const unicode_data::CaseRange* table, std::size_t n) {
  const auto* end = table + n;
  const auto* it = std::upper_bound(
      table, end, r, [](char32_t v, const unicode_data::CaseRange& g) { return v < g.lo; });
  if (it == table) return r;
  --it;
  if (r > it->hi || (r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return MapCase(r, unicode_data::kToLower, unicode_data::kToLowerSize);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return MapCase(r, unicode_data::kToUpper, unicode_data::kToUpperSize);
}

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  const auto* table = unicode_data::kFoldOrbit;
  const auto* end = table + unicode_data::kFoldOrbitSize;
  const auto* it = std::lower_bound(
      table, end, r, [](const unicode_data::FoldPair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  char32_t lower = ToLowerRune(r);
  return lower != r ? lower : ToUpperRune(r);
}

bool EqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    DecodedRune a = DecodeRune(s);
    DecodedRune b = DecodeRune(t);
    s.remove_prefix(a.width);
    t.remove_prefix(b.width);
    if (a.rune == b.rune) continue;
    char32_t lo = a.rune < b.rune ? a.rune : b.rune;
    char32_t hi = a.rune < b.rune ? b.rune : a.rune;
    if (hi < 0x80) {
      if (lo >= 'A' && lo <= 'Z' && hi == lo + 32) continue;
      return false;
    }
    // Walk lo's orbit upwards until it reaches hi or wraps round.
    char32_t r = SimpleFold(lo);
    while (r != lo && r < hi)
      r = SimpleFold(r);
    if (r != hi) return false;
  }
  return s.empty() && t.empty();
}

static std::string MapString(std::string_view s, char32_t (*fn)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.width == 1 && r.rune == kRuneError) {
      AppendUtf8(out, kRuneError);
    } else {
      AppendUtf8(out, fn(r.rune));
    }
    i += r.width;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  return MapString(s, ToLowerRune);
}
std::string ToUpper(std::string_view s) {
  return MapString(s, ToUpperRune);
}

}  // namespace ostrel
