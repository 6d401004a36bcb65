// Numbers read from texts and from values of any type; every reader falls back to the
// caller's default on bad input instead of reporting an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/value.h"

namespace ostrel {

// A decimal signed 64-bit integer with optional sign; the whole text must be the number.
std::optional<std::int64_t> ParseInt64(std::string_view s, int base = 10);
// A 64-bit float: decimal with fraction and exponent, hexadecimal with "p" exponent,
// inf, infinity or nan in any letter case, single underscores between digits. Values
// beyond the 64-bit range are refused; the whole text must be the number.
std::optional<double> ParseFloat64(std::string_view s);

std::int64_t StrToIntDef(std::string_view s, std::int64_t def);
// As StrToIntDef, and "0x" followed by a hexadecimal number ("0x1F" is 31).
std::int64_t StrToInt64Def(std::string_view s, std::int64_t def);
double StrToFloat64Def(std::string_view s, double def);
// Three floats from the text cut at `sep` ("1, 2" gives 1, 2, 0); unreadable parts are 0.
std::array<double, 3> StrTo3Float64(std::string_view s, std::string_view sep);

// A signed 32-bit integer from a value of any type: texts and floats are rounded (halves
// away from zero) and saturate at the 32-bit limits; integers keep their low 32 bits.
std::int32_t GetInt32Value(const Value& v, std::int32_t def);
// A text from a value: texts, signed integers, bytes, times and floats; `def` otherwise.
std::string GetStrValue(const Value& v, std::string_view def);

}  // namespace ostrel
