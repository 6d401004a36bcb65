// UTF-8 decoding and encoding with these rules (invalid bytes decode one at a
// time as U+FFFD), and the character classes that quoting and SQL names use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes used; 1 for an invalid byte, 0 only for empty input
};

// The first character of s; an invalid or cut sequence gives (U+FFFD, 1).
DecodedRune DecodeRune(std::string_view s);
// The last character of s, as DecodeRune reads from the end.
DecodedRune DecodeLastRune(std::string_view s);
// Appends r in UTF-8; surrogates and values beyond U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t r);
std::size_t RuneCount(std::string_view s);
// Where to cut s to keep at most n bytes without splitting a UTF-8 sequence (n past the end
// gives the size).
std::size_t Utf8CutBefore(std::string_view s, std::size_t n);
bool ValidUtf8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintRune(char32_t r);
// Letters of any script (general categories L*), and marks (M*: accents, vowel signs).
bool IsLetterRune(char32_t r);
bool IsMarkRune(char32_t r);
// Simple lower and upper case mappings.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// The next character after r in r's orbit under Unicode simple case folding (the smallest
// above r, else the smallest of all): 'A' gives 'a', 'k' gives U+212A KELVIN SIGN, which
// gives 'K'. A character that folds with no other gives itself.
char32_t SimpleFold(char32_t r);
// Whether the UTF-8 texts are equal under simple case folding (invalid bytes read as U+FFFD).
bool EqualFold(std::string_view s, std::string_view t);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace ostrel
