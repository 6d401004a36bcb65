// RTCM 3 frames and cell packets for the cell unpack tests, with a CRC-24Q of their own (bit
// by bit) so the frames do not lean on the code under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bytes_builder.h"

namespace pkg::cellpull::unpacktest {

using Buf = std::vector<std::uint8_t>;

inline std::uint32_t BitwiseCrc24q(const Buf& b) {
  std::uint32_t crc = 0;
  for (std::uint8_t byte : b) {
    crc ^= std::uint32_t{byte} << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// 0xD3, the length, the message, the checksum.
inline Buf Frame(const Buf& msg) {
  Buf f = {0xD3, static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  f.insert(f.end(), msg.begin(), msg.end());
  const std::uint32_t crc = BitwiseCrc24q(f);
  f.push_back(static_cast<std::uint8_t>(crc >> 16));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

// An MSM message of GPS (1077) with the 30-bit epoch.
inline Buf MsmFrame(std::uint32_t epoch_ms, std::uint16_t msgid = 1077) {
  ostrel::BytesBuilder b;
  b.CheckSize(0, 8);
  b.SetBitU64(0, 0, 12, msgid);
  b.SetBitU64(0, 12, 12, 21);
  b.SetBitU64(0, 24, 30, epoch_ms);
  return Frame(b.CloneBuf());
}

// Message 1005 at 30.5 N, 114.25 E, 20 m.
inline constexpr double kStaX = -2259097.6895, kStaY = 5015010.9081, kStaZ = 3218264.6964;
inline Buf StationFrame(std::int64_t x_units = -22590976895LL) {
  ostrel::BytesBuilder b;
  b.CheckSize(0, 19);
  b.SetBitU64(0, 0, 12, 1005);
  b.SetBitU64(0, 12, 12, 2003);
  b.SetBitI64(0, 34, 38, x_units);
  b.SetBitI64(0, 74, 38, 50150109081LL);
  b.SetBitI64(0, 114, 38, 32182646964LL);
  return Frame(b.CloneBuf());
}

// The length byte, the info text and the frames.
inline Buf Packet(std::string_view info, const std::vector<Buf>& frames = {}) {
  Buf p = {static_cast<std::uint8_t>(info.size())};
  p.insert(p.end(), info.begin(), info.end());
  for (const Buf& f : frames)
    p.insert(p.end(), f.begin(), f.end());
  return p;
}

inline Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string Str(const Buf& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace pkg::cellpull::unpacktest
