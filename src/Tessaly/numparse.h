// Fast decimal parsers for signed 64-bit integers and 64-bit floats, with the texts of their
// errors, and the variants that answer a default instead of an error.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace tessaly {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An optional leading minus and decimal digits, nothing else; texts of more than 18
// characters go through the full parser, which checks the range.
ostrel::Result<std::int64_t> ParseInt64(std::string_view s);
std::int64_t StrToIntDef(std::string_view s, std::int64_t def);
// ParseInt64 without building an error: whether the text passed, and its value in out.
bool TryParseInt64(std::string_view s, std::int64_t& out);

// Decimal floats ("-1.5e3", "1.", "1.e5") and the words inf and nan in any letter case. The
// value is the nearest double to the decimal text; an overflow gives an infinity.
ostrel::Result<double> ParseFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);
// ParseFloat without building an error.
bool TryParseFloat(std::string_view s, double& out);

// The nearest double to w × 10^q when it can be told at once (a 128-bit product with the
// power of five); false when the general conversion must decide (ties, results near the
// ends of the range).
bool DecimalToDouble(std::uint64_t w, int q, double& out);

// The shortest decimal text without exponent that reads back as v ("0.5", "1e21" as
// "1000000000000000000000"); "NaN", "+Inf" and "-Inf" for the special values.
inline constexpr std::size_t kFixedFloatRoom = 400;
// Writes it at dst, which has kFixedFloatRoom bytes free; returns the end.
char* PutShortestFixed(char* dst, double v);
std::string ShortestFixed(double v);

}  // namespace tessaly
