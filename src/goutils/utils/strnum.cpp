// Flag texts, decimal rounding and base conversion.
#include "goutils/utils/strnum.h"

#include <algorithm>
#include <cmath>

#include "ostrel/numconv.h"
#include "ostrel/strings.h"

namespace goutils::utils {

bool TryStrToBool(std::string_view text, bool def) {
  if (text.empty()) return def;
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" ||
         text == "是";
}

std::string Bool2Str(bool flag) {
  return flag ? "true" : "false";
}

float StrToFloat32Def(std::string_view text, float def) {
  std::optional<double> f = ostrel::ParseFloat64(text);
  if (!f) return def;
  // Finite values from the largest float plus half a unit in the last place up round to
  // infinity in 32 bits: out of range.
  if (std::isfinite(*f) && std::fabs(*f) >= 0x1.ffffffp127) return def;
  return static_cast<float>(*f);
}

double Round64(double value, int decimals) {
  const double p = std::pow(10.0, decimals);
  return std::round(value * p) / p;
}

std::string DecimalToAny(std::int64_t number, int base) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (number <= 0 || base < 2 || base > 16) return "";
  std::string out;
  while (number > 0) {
    out += kDigits[number % base];
    number /= base;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t HexToInt(std::string_view text) {
  if (text.size() > 16) return -1;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!ostrel::IsHexChar(c)) return -1;
    v = v * 16 + ostrel::HexValue(c);
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace goutils::utils
