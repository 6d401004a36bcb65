// RTCM 3 frames: finding them in a received block, and wrapping a payload into one under a
// message number (0xD3, 6 reserved bits and a 10-bit length, the message, CRC-24Q).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "ostrel/byte_view.h"
#include "ostrel/bytes_builder.h"

namespace goutils::gnss {

// The longest message: its length must fit 10 bits.
inline constexpr std::int64_t kRtcmMaxMsgLen = 1023;
// The longest payload EncodeGnssRtcmAny takes: the number and 4 spare bits use 2 bytes.
inline constexpr std::int64_t kRtcmMaxAnyData = 1021;

// Calls fn with each whole frame of `buf` (a view valid during the call), in order, until fn
// returns false. With checkCrc 1 a frame whose CRC-24Q does not match is skipped; any other
// value tests nothing. Incomplete frames and mismatches are passed over one byte at a time.
void RangeRtcmBuf(ostrel::ByteView buf, int checkCrc,
                  const std::function<bool(std::span<const std::uint8_t> frame)>& fn);

// An outgoing message: the low 12 bits of MsgID are written; Aux is not read by the writer.
struct GnssRtcmAny {
  std::uint16_t MsgID = 0;
  std::uint8_t Aux = 0;
  std::string Data;
};

// Writes the frame of msg at byte `start` of b (expects b to hold at most start + 5 bytes)
// and returns its length (payload + 8); 0, leaving b unchanged, for a payload over 1021 bytes.
std::int64_t EncodeGnssRtcmAny(const GnssRtcmAny& msg, ostrel::BytesBuilder& b, std::int64_t start);

}  // namespace goutils::gnss
