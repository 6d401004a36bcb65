// Signal tables, frequencies and PRN texts of the MSM observation records.
#include "goutils/gnss/obs_codes.h"

#include <array>
#include <utility>

#include "ostrel/format.h"

namespace goutils::gnss {
namespace {

// One row of a signal table: number → code pairs.
using SigRow = std::initializer_list<std::pair<int, std::string_view>>;

std::string_view Lookup(SigRow row, int number) {
  for (const auto& [n, code] : row)
    if (n == number) return code;
  return {};
}

const SigRow kMsmGps = {{2, "1C"},  {3, "1P"},  {4, "1W"},  {8, "2C"},  {9, "2P"},
                        {10, "2W"}, {15, "2S"}, {16, "2L"}, {17, "2X"}, {22, "5I"},
                        {23, "5Q"}, {24, "5X"}, {30, "1S"}, {31, "1L"}, {32, "1X"}};
const SigRow kMsmGlo = {{2, "1C"}, {3, "1P"}, {8, "2C"}, {9, "2P"}};
const SigRow kMsmGal = {{2, "1C"},  {3, "1A"},  {4, "1B"},  {5, "1X"},  {6, "1Z"},
                        {8, "6C"},  {9, "6A"},  {10, "6B"}, {11, "6X"}, {12, "6Z"},
                        {14, "7I"}, {15, "7Q"}, {16, "7X"}, {18, "8I"}, {19, "8Q"},
                        {20, "8X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}};
const SigRow kMsmQzss = {{2, "1C"},  {9, "6S"},  {10, "6L"}, {11, "6X"}, {15, "2S"},
                         {16, "2L"}, {17, "2X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"},
                         {30, "1S"}, {31, "1L"}, {32, "1X"}};
const SigRow kMsmSbas = {{2, "1C"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}};
const SigRow kMsmBds = {{2, "2I"},  {3, "2Q"},  {4, "2X"},  {5, "1D"},  {6, "1P"},  {7, "1X"},
                        {8, "6I"},  {9, "6Q"},  {10, "6X"}, {14, "7I"}, {15, "7Q"}, {16, "7X"},
                        {17, "5D"}, {18, "5P"}, {19, "5X"}, {20, "7D"}, {21, "7P"}, {22, "5D"},
                        {23, "5P"}, {24, "5X"}, {25, "7D"}, {26, "8D"}, {27, "8P"}, {28, "8X"},
                        {30, "1D"}, {31, "1P"}, {32, "1X"}};

const SigRow kSvGps = {{1, "1C"},  {2, "1S"},  {3, "1L"},  {4, "1X"},  {5, "1P"},  {6, "1W"},
                       {7, "1Y"},  {8, "1M"},  {9, "1N"},  {11, "2C"}, {12, "2W"}, {13, "2L"},
                       {14, "2X"}, {15, "2P"}, {16, "2S"}, {17, "2Y"}, {18, "2M"}, {19, "2N"},
                       {21, "5I"}, {22, "5Q"}, {23, "5X"}};
const SigRow kSvBds = {{1, "2I"},  {2, "2Q"},  {3, "2X"},  {4, "6I"},  {5, "6Q"},  {6, "6X"},
                       {7, "7I"},  {8, "7Q"},  {9, "7X"},  {10, "5D"}, {11, "5P"}, {12, "5X"},
                       {13, "7D"}, {14, "7P"}, {15, "7Z"}, {16, "8D"}, {17, "8P"}, {18, "8X"},
                       {19, "6D"}, {20, "6P"}, {21, "6Z"}, {26, "1S"}, {27, "1L"}, {28, "1Z"},
                       {29, "1D"}, {30, "1P"}, {31, "1X"}};
const SigRow kSvGal = {{1, "1A"},  {2, "1B"},  {3, "1C"},  {4, "1X"},  {5, "1Z"},
                       {6, "5I"},  {7, "5Q"},  {8, "5X"},  {9, "7I"},  {10, "7Q"},
                       {11, "7X"}, {12, "8I"}, {13, "8Q"}, {14, "8X"}, {21, "6A"},
                       {22, "6B"}, {23, "6C"}, {24, "6X"}, {25, "6Z"}};
const SigRow kSvQzss = {{1, "1C"},  {2, "1E"},  {3, "1S"},  {4, "1L"},  {5, "1X"},  {6, "1Z"},
                        {7, "1B"},  {12, "2S"}, {13, "2L"}, {14, "2X"}, {21, "5I"}, {22, "5Q"},
                        {23, "5X"}, {24, "5D"}, {25, "5P"}, {26, "5Z"}, {27, "6D"}, {28, "6P"},
                        {29, "6X"}, {30, "6E"}, {31, "6Z"}};
const SigRow kSvGlo = {{1, "1C"},  {2, "1P"},  {3, "4A"},  {4, "4B"},  {5, "4X"},
                       {11, "2C"}, {12, "2P"}, {13, "6A"}, {14, "6B"}, {15, "6X"},
                       {21, "3I"}, {22, "3Q"}, {23, "3X"}};
const SigRow kSvSbas = {{1, "1C"}, {21, "5I"}, {22, "5Q"}, {23, "5X"}};
const SigRow kSvWlnav = {{1, "1I"}, {2, "1Q"}, {4, "5I"}, {5, "5Q"}};

constexpr std::array<int, 24> kGloChannel = {1,  -4, 5, 6,  1, -4, 5, 6, -2, -7, 0, -1,
                                             -2, -7, 0, -1, 4, -3, 3, 2, 4,  -3, 3, 2};

bool In(int n, int lo, int hi) {
  return n >= lo && n <= hi;
}

}  // namespace

std::string GetPrnStrCode(int sat, NaviSys sys) {
  switch (sys) {
    case kNaviGps:
      if (In(sat, 1, 32)) return ostrel::Sprintf("G%.2d", sat);
      if (In(sat, 120, 187)) return ostrel::Sprintf("S%.2d", sat - 100);
      return "GNN";
    case kNaviSbas:
      return ostrel::Sprintf("S%.2d", sat);
    case kNaviBeiDou:
      return In(sat, 1, 67) ? ostrel::Sprintf("C%.2d", sat) : "CNN";
    case kNaviGalileo:
      return In(sat, 1, 40) ? ostrel::Sprintf("E%.2d", sat) : "ENN";
    case kNaviGlonass:
      return In(sat, 1, 27) ? ostrel::Sprintf("R%.2d", sat) : "RNN";
    case kNaviQzss:
      return In(sat, 1, 32) ? ostrel::Sprintf("J%.2d", sat) : "JNN";
    default:
      return "NNN";
  }
}

std::string_view GetNavSysCode(NaviSys sys) {
  static constexpr std::array<std::string_view, 8> kLetters = {"",  "C", "R", "E",
                                                               "J", "G", "S", "W"};
  return sys < kLetters.size() ? kLetters[sys] : std::string_view();
}

std::string GetGnssSvPrnCode(NaviSys sys, int sat) {
  const std::string_view letter = GetNavSysCode(sys);
  if (letter.empty()) return {};
  return ostrel::Sprintf("%s%.2d", letter, sat);
}

std::string_view SigiRinexCode(NaviSys sys, int number) {
  switch (sys) {
    case kNaviGps:
      return Lookup(kMsmGps, number);
    case kNaviGlonass:
      return Lookup(kMsmGlo, number);
    case kNaviGalileo:
      return Lookup(kMsmGal, number);
    case kNaviQzss:
      return Lookup(kMsmQzss, number);
    case kNaviSbas:
      return Lookup(kMsmSbas, number);
    case kNaviBeiDou:
      return Lookup(kMsmBds, number);
    default:
      return {};
  }
}

std::string_view GetSignCode(NaviSys sys, int number) {
  return SigiRinexCode(sys == kNaviSbas ? kNaviGps : sys, number);
}

bool HasMsmSignalRow(NaviSys sys) {
  return sys >= kNaviBeiDou && sys <= kNaviSbas;
}

std::string_view GnssSvGpsSigId2Code(int number) {
  return Lookup(kSvGps, number);
}
std::string_view GnssSvBDSSigId2Code(int number) {
  return Lookup(kSvBds, number);
}
std::string_view GnssSvGalSigId2Code(int number) {
  return Lookup(kSvGal, number);
}
std::string_view GnssSvQzssSigId2Code(int number) {
  return Lookup(kSvQzss, number);
}
std::string_view GnssSvGloSigId2Code(int number) {
  return Lookup(kSvGlo, number);
}
std::string_view GnssSvSbasSigId2Code(int number) {
  return Lookup(kSvSbas, number);
}
std::string_view GnssSvWlnavSigId2Code(int number) {
  return Lookup(kSvWlnav, number);
}

std::string_view GnssSvSigId2Code(NaviSys sys, int number) {
  switch (sys) {
    case kNaviGps:
      return GnssSvGpsSigId2Code(number);
    case kNaviBeiDou:
      return GnssSvBDSSigId2Code(number);
    case kNaviGalileo:
      return GnssSvGalSigId2Code(number);
    case kNaviQzss:
      return GnssSvQzssSigId2Code(number);
    case kNaviGlonass:
      return GnssSvGloSigId2Code(number);
    case kNaviSbas:
      return GnssSvSbasSigId2Code(number);
    case kNaviSeventh:
      return GnssSvWlnavSigId2Code(number);
    default:
      return {};
  }
}

double GetSigFreq(NaviSys sys, int number, int sat) {
  constexpr double kL1 = 1575.42e6, kL2 = 1227.6e6, kL5 = 1176.45e6;
  switch (sys) {
    case kNaviGps:
    case kNaviSbas:
      if (In(number, 2, 4) || In(number, 30, 32)) return kL1;
      if (In(number, 8, 10) || In(number, 15, 17)) return kL2;
      if (In(number, 22, 24)) return kL5;
      return 0;
    case kNaviBeiDou:
      if (In(number, 2, 4)) return 1561.098e6;
      if (number == 7 || In(number, 26, 32)) return kL1;
      if (In(number, 8, 10)) return 1268.52e6;
      if (In(number, 14, 16) || number == 25) return 1207.14e6;
      if (In(number, 17, 19) || In(number, 22, 24)) return kL5;
      return 0;
    case kNaviGalileo:
      if (In(number, 2, 6)) return kL1;
      if (In(number, 8, 12)) return 1278.75e6;
      if (In(number, 14, 16)) return 1207.14e6;
      if (In(number, 18, 20)) return 1191.795e6;
      if (In(number, 22, 24)) return kL5;
      return 0;
    case kNaviQzss:
      if (In(number, 2, 4) || In(number, 30, 32)) return kL1;
      if (In(number, 9, 11)) return 1278.75e6;
      if (In(number, 15, 17)) return kL2;
      if (In(number, 22, 24)) return kL5;
      return 0;
    case kNaviGlonass: {
      if (!In(sat, 1, 24)) return 0;
      const double k = kGloChannel[static_cast<std::size_t>(sat - 1)];
      if (In(number, 2, 3)) return 1602e6 + k * 562.5e3;
      if (In(number, 8, 9)) return 1246e6 + k * 437.5e3;
      return 0;
    }
    default:
      return 0;
  }
}

std::string RinexFormatFloat(double x) {
  if (x == 0) return std::string(14, ' ');
  std::string text = ostrel::Sprintf("%.3f", x);
  if (text.size() < 13) text.insert(0, 13 - text.size(), ' ');
  text.push_back(' ');
  return text;
}

int LockTime2Indicator(std::int64_t t) {
  if (t < 32) return 0;
  if (t >= 524288) return 15;
  int k = 1;
  while (t >= (std::int64_t{32} << k))
    k++;
  return k;
}

}  // namespace goutils::gnss
