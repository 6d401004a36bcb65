// The packets the cell unpack plug-in takes apart: one length byte, an info text in URL form
// and RTCM 3 frames; what it reads of them and the buffer it publishes for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "goutils/gnss/rtcm_msg.h"
#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/strmap.h"

namespace pkg::cellpull {

// A main site farther than this (in the service's distance unit over 1000) is not published.
inline constexpr double kCellMaxPubDis = 3000;
// The distance of an info text without a readable `d1`.
inline constexpr double kCellNoDis = 9999;
// The message number of the frame that carries the info text in front of the RTCM part.
inline constexpr std::uint16_t kCellInfoMsgID = 10;

enum class CellPacketFault {
  kNone,
  kEmpty,
  // Fewer bytes than the length byte announces.
  kShort,
  // The RTCM part is not a run of whole frames with matching CRC-24Q.
  kFrames,
};

// Views into the received buffer.
struct CellPacket {
  std::string_view info;
  ostrel::ByteView rtcm;
};

struct CellPacketSplit {
  CellPacket packet;
  CellPacketFault fault = CellPacketFault::kNone;
};

// Splits buf into its info text and its RTCM part, which must consist of whole frames, back
// to back, each with a matching checksum (an empty part is fine).
CellPacketSplit SplitCellPacket(ostrel::ByteView buf);

struct CellInfo {
  ostrel::StrMap form;
  std::string s1;
  // kCellNoDis when missing or not a number.
  double d1 = kCellNoDis;
  // 0 when missing or not a number.
  std::int64_t f = 0;

  // A near main site with flag 1.
  bool Publishable() const { return d1 <= kCellMaxPubDis && f == 1; }
};

CellInfo DecodeCellInfo(std::string_view text);

// What the frames up to the first epoch-bearing MSM message tell of the main site.
struct CellStationScan {
  // Milliseconds of week of the first MSM message whose epoch is not 0; 0 when none.
  std::int64_t epoch = 0;
  // The last 1005/1006 position decoded before that message.
  std::optional<goutils::gnss::GnssStation> station;
};

// Walks the frames of an RTCM part in order, stopping at the first non-zero epoch.
CellStationScan ScanCellFrames(ostrel::ByteView rtcm);

// Message 10 carrying the info text, followed by the RTCM part.
ostrel::Bytes MakeCellOutput(std::string_view info, ostrel::ByteView rtcm);

}  // namespace pkg::cellpull
