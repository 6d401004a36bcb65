// Filters that keep printable ASCII and Chinese characters, and the cutting of UTF-8 texts
// to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ostrel/bytes.h"

namespace goutils::utils {

// U+4E00 to U+9FA5.
bool IsChineseChar(char32_t r);
// Tab, line feed, carriage return and U+0020 to U+007E.
bool IsAsciiPrintChar(char32_t r);
// The kept characters (printable ASCII and Chinese); every run of other characters after a
// kept one becomes one `replacement`, a run at the start disappears.
std::string DelNonChineseCharEx(std::string_view text, char32_t replacement);
// The kept characters only.
std::string DelNonChineseChar(std::string_view text);
// The longest run of whole, valid UTF-8 characters from the start that fits in `max` bytes;
// invalid bytes are dropped on the way.
ostrel::Bytes TrimUtf8Buf(const ostrel::Bytes& data, std::size_t max);
std::string TrimUtf8Str(std::string_view text, std::size_t max);

}  // namespace goutils::utils
