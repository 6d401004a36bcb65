// Flag texts, decimal rounding and base conversion.
#include "goutils/utils/strnum.h"

#include <algorithm>
#include <cmath>

namespace goutils::utils {

bool TryStrToBool(std::string_view text, bool def) {
  if (text.empty()) return def;
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" ||
         text == "是";
}

std::string Bool2Str(bool flag) {
  return flag ? "true" : "false";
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

}  // namespace goutils::utils
