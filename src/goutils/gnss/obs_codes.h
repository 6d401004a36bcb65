// PRN texts, signal-number tables, signal frequencies and the text helpers of the MSM
// observation records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "goutils/gnss/navi_sys.h"

namespace goutils::gnss {

inline constexpr double kLightSpeed = 299792458.0;

// "G05", "S35", "GNN", ...: the PRN text of a satellite number of a system.
std::string GetPrnStrCode(int sat, NaviSys sys);
// The system letter (C, R, E, J, G, S, W for codes 1-7) and sat as "%.2d"; empty for others.
std::string GetGnssSvPrnCode(NaviSys sys, int sat);
// The system letter of codes 1-7, empty for others.
std::string_view GetNavSysCode(NaviSys sys);

// RINEX code of an MSM signal number (1-32) in the MSM tables; SBAS has its own row.
// Empty for unlisted numbers and systems without a row.
std::string_view SigiRinexCode(NaviSys sys, int number);
// The same lookup as the printers make it: SBAS reads the GPS row.
std::string_view GetSignCode(NaviSys sys, int number);
// Whether the MSM tables have a row for the system.
bool HasMsmSignalRow(NaviSys sys);

// RINEX code of the package's own signal numbering of the satellite observations.
std::string_view GnssSvGpsSigId2Code(int number);
std::string_view GnssSvBDSSigId2Code(int number);
std::string_view GnssSvGalSigId2Code(int number);
std::string_view GnssSvQzssSigId2Code(int number);
std::string_view GnssSvGloSigId2Code(int number);
std::string_view GnssSvSbasSigId2Code(int number);
std::string_view GnssSvWlnavSigId2Code(int number);
std::string_view GnssSvSigId2Code(NaviSys sys, int number);

// Frequency in Hz of an MSM signal number of a satellite; 0 where none is listed.
double GetSigFreq(NaviSys sys, int number, int sat);

// "%.3f" with blanks in front up to 13 characters and one blank after; 14 blanks for 0.
std::string RinexFormatFloat(double x);
// The MSM lock time indicator (0-15) of a lock time in milliseconds.
int LockTime2Indicator(std::int64_t t);

}  // namespace goutils::gnss
