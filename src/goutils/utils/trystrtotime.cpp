// The forms of TryStrToTime as reference-date layouts. The layout parser reads a fraction
// after the seconds of any form, takes hours of one or two digits and rejects out-of-range
// fields, which is exactly what these forms need.
#include "goutils/utils/trystrtotime.h"

namespace goutils::utils {
namespace {

constexpr std::string_view kNineteenByteLayouts[] = {
    "2006-01-02 15:04:05",
    "2006/01/02 15:04:05",
    "2006-01-02/15:04:05",
    "2006 01 02 15 04 05",
};

// The first layout also takes any length: an hour of one digit, a fraction of any digits.
constexpr std::string_view kAnyLengthLayouts[] = {
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05Z",
    "20060102150405",
    "2006/01/02",
    "2006-01-02",
    "20060102",
    "15:04:05",
    "15:04",
};

}  // namespace

ostrel::Time TryStrToTime(std::string_view text, const ostrel::Location* loc, ostrel::Time def) {
  if (text.empty()) return def;
  if (loc == nullptr) loc = ostrel::Location::Local();
  if (text.size() == 19) {
    for (std::string_view layout : kNineteenByteLayouts) {
      auto [t, err] = ostrel::ParseTime(layout, text, loc);
      if (!err) return t;
    }
  }
  for (std::string_view layout : kAnyLengthLayouts) {
    auto [t, err] = ostrel::ParseTime(layout, text, loc);
    if (!err) return t;
  }
  return def;
}

}  // namespace goutils::utils
