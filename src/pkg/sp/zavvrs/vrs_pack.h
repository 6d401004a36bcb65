// Frames between the VRS request client and the VRS service: the request body and frame,
// the reply decoder and the info packet handed to the client's subscribers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/byte_view.h"
#include "ostrel/time.h"

namespace pkg::zavvrs {

inline constexpr std::uint8_t kVrsFrameHead = 0xDA;
inline constexpr std::uint8_t kVrsReplyMark = 0x68;
inline constexpr std::size_t kVrsReplyMinLen = 39;

// One decoded reply of the VRS service.
struct VrsPack {
  std::uint32_t RequestVrsID = 0;
  std::vector<std::uint8_t> RtcmBuf;
  std::string RespChannel;
  std::string MainSiteID;
  std::uint32_t MainSiteDis = 0;
  std::string SiteID_0;
  std::string SiteID_1;
  std::uint8_t SysN = 0;
  std::uint8_t GpsN = 0;
  std::uint8_t GloN = 0;
  std::uint8_t GalN = 0;
  std::uint8_t QzsN = 0;
  std::uint8_t SbaN = 0;
  std::uint8_t Bd2N = 0;
  std::uint8_t Bd3N = 0;
  std::uint8_t Flag = 0;

  std::string String() const;
  std::string UrlEncode() const;
};

// "e<id>,<week>,<sec>,<l>,<b>,<h>,<flag>,<id>" at the GPS time of `utc`.
std::vector<std::uint8_t> MakeVrsRequestBodyAt(std::uint32_t id, std::int8_t flag, double b,
                                               double l, double h, const ostrel::Time& utc);
// The same at the current time.
std::vector<std::uint8_t> MakeVrsRequestBody(std::uint32_t id, std::int8_t flag, double b, double l,
                                             double h);
// 0xDA, the body length (16 bits, big-endian), the body and the CRC-24Q as 4 bytes.
std::vector<std::uint8_t> MakeVrsRequestPack(ostrel::ByteView body);
// The reply in buf, or nothing when buf is not a reply frame.
std::optional<VrsPack> UnPackAlgBufV1(ostrel::ByteView buf);

// "id=%d&<UrlEncode>&ch=<RespChannel>".
std::string VrsInfoText(const VrsPack& pack);
// One length byte, the info text and the RTCM bytes; nothing when the info text is longer
// than the length byte can say.
std::optional<std::vector<std::uint8_t>> MakeVrsInfoPacket(std::string_view info,
                                                           ostrel::ByteView rtcm);

// The RTCM 3 message 10 frame of output mode 1: the form text of {"type": "alg", "0": the
// source, "1": String() without characters outside text and CJK}; empty when the text is
// longer than the message allows.
std::vector<std::uint8_t> MakeVrsMsg10Frame(const VrsPack& pack);

}  // namespace pkg::zavvrs
