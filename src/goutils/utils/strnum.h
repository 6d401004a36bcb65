// Numbers and flags from and to texts: the true texts of flags, rounding to decimals and
// digits in other bases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace goutils::utils {

// `def` for the empty text; true exactly for "true", "TRUE", "1", "YES", "yes" and "是".
bool TryStrToBool(std::string_view text, bool def);
// "true" or "false".
std::string Bool2Str(bool flag);
// The text read as a 32-bit float (the syntax of StrToFloat64Def, rounded to 32 bits); `def`
// when it is not a number or lies beyond the 32-bit range.
float StrToFloat32Def(std::string_view text, float def);
// The value rounded to `decimals` places (negative: tens, hundreds, ...), halves away from 0.
double Round64(double value, int decimals);
// The digits of a number in a base from 2 to 16, upper-case letters above 9; the empty text
// for 0, for a negative number and for a base outside 2 to 16.
std::string DecimalToAny(std::int64_t number, int base);
// The text read as an unsigned hexadecimal number without prefix, as the bits of a 64-bit
// integer; -1 when a character is not a hexadecimal digit or there are more than 16 digits.
std::int64_t HexToInt(std::string_view text);

}  // namespace goutils::utils
