// What the reference-station plug-ins read of RTCM 3 messages: the common header of MSM
// observations, and the station position of message 1005/1006.
#pragma once

#include <cstdint>

#include "goutils/gis/grid.h"
#include "goutils/gnss/navi_sys.h"
#include "ostrel/byte_view.h"

namespace goutils::gnss {

struct RtcmHeaderInfo {
  std::uint16_t MsgID = 0;
  std::uint16_t StaID = 0;
  NaviSys Sys = kNaviNone;
  // Milliseconds of the epoch time field (BeiDou plus 14000; GLONASS from day and time of
  // day minus 10782000); 0 when not read.
  std::int64_t Epoch = 0;
  std::uint8_t Multiple = 0;
};

// The header of the message that starts at bit `startBit` of buf (24 for a whole frame).
// Station, epoch and multiple-message bit are read only for numbers 1070-1229; a buffer too
// short for them gives them as 0 (and a buffer without the 12 bits of the number, all 0).
RtcmHeaderInfo ExtractInfoFromRtcmBuf(ostrel::ByteView buf, std::int64_t startBit);

// The reference station position of message 1005/1006 (the antenna height of 1006 is not
// read).
struct GnssStation {
  std::uint16_t MsgID = 0;
  std::uint16_t StaID = 0;
  std::int64_t ItrfYear = 0;
  // GPS, GLONASS, Galileo and reference-station indicators, GPS the most significant bit.
  std::uint8_t SysInd = 0;
  std::uint8_t OscInd = 0;
  std::uint8_t ResvBit = 0;
  std::uint8_t QuarterCycle = 0;
  // Antenna reference point, ECEF metres, 5 decimals.
  double X = 0;
  double Y = 0;
  double Z = 0;

  // Latitude, longitude (degrees) and height (metres).
  gis::LatLonH Blh() const;
};

// startBit + 152 after success. When buf ends before a field, logs "解码rtcm,msm出现了异常:"
// with the failed read's text and returns -1; st keeps the fields read before. The message
// number is not tested.
std::int64_t DecodeRtcm1005V1(GnssStation& st, ostrel::ByteView buf, std::int64_t startBit);

}  // namespace goutils::gnss
