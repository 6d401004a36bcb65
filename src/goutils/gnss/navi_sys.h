// Navigation-system codes of the reference-station plug-ins, the system of an RTCM 3 message
// number, and each system's reference epoch.
#pragma once

#include <cstdint>

#include "ostrel/time.h"

namespace goutils::gnss {

using NaviSys = std::uint8_t;

inline constexpr NaviSys kNaviNone = 0;
inline constexpr NaviSys kNaviBeiDou = 1;
inline constexpr NaviSys kNaviGlonass = 2;
inline constexpr NaviSys kNaviGalileo = 3;
inline constexpr NaviSys kNaviQzss = 4;
inline constexpr NaviSys kNaviGps = 5;
inline constexpr NaviSys kNaviSbas = 6;
// Used only by the observation records.
inline constexpr NaviSys kNaviSeventh = 7;

// The system of an MSM message number (1071-1077 GPS, 1081-1087 GLONASS, 1091-1097 Galileo,
// 1101-1107 SBAS, 1111-1117 QZSS, 1121-1127 BeiDou); kNaviNone for any other number.
NaviSys MsgID2NaviSys(std::uint16_t msgid);
// Whether the number lies in the MSM block 1070-1229.
bool RtcmIsObsMsm(std::uint16_t msgid);

// 00:00:00 UTC of the system's epoch: BeiDou 2006-01-01, Galileo 1999-08-22, GPS 1980-01-06
// for every other code.
ostrel::Time GetStartTime(NaviSys sys);

}  // namespace goutils::gnss
