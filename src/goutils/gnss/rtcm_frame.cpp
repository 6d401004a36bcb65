// The frame scan and the frame writer.
#include "goutils/gnss/rtcm_frame.h"

#include "ostrel/crc24q.h"

namespace goutils::gnss {

void RangeRtcmBuf(ostrel::ByteView buf, int checkCrc,
                  const std::function<bool(std::span<const std::uint8_t> frame)>& fn) {
  const std::size_t n = buf.size();
  const std::uint8_t* p = buf.data();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != 0xD3 || n - i < 3) {
      ++i;
      continue;
    }
    const std::size_t len = ((std::size_t{p[i + 1]} << 8) | p[i + 2]) & 0x3FF;
    if (len + 6 > n - i) {
      ++i;
      continue;
    }
    if (checkCrc == 1) {
      const std::uint32_t want = (std::uint32_t{p[i + len + 3]} << 16) |
                                 (std::uint32_t{p[i + len + 4]} << 8) | p[i + len + 5];
      const ostrel::ByteView head(std::span<const std::uint8_t>(p + i, len + 3));
      if (ostrel::CRC24QBuf(head) != want) {
        ++i;
        continue;
      }
    }
    if (!fn(std::span<const std::uint8_t>(p + i, len + 6))) return;
    i += len + 6;
  }
}

std::int64_t EncodeGnssRtcmAny(const GnssRtcmAny& msg, ostrel::BytesBuilder& b,
                               std::int64_t start) {
  const auto n = static_cast<std::int64_t>(msg.Data.size());
  if (n > kRtcmMaxAnyData) return 0;
  b.CheckSize(start, 5);
  const std::uint8_t head[3] = {0xD3, 0x00, 0x00};
  b.Replace(start, std::span<const std::uint8_t>(head, 3));
  b.SetBitU16(start + 3, 0, 12, msg.MsgID & 0x0FFF);
  b.Write(msg.Data);
  b.SetBitU16(start, 14, 10, static_cast<std::uint16_t>(n + 2));
  const std::uint32_t crc = ostrel::CRC24Q(b.Buff(start, n + 5), n + 5);
  const std::uint8_t tail[3] = {static_cast<std::uint8_t>(crc >> 16),
                                static_cast<std::uint8_t>(crc >> 8),
                                static_cast<std::uint8_t>(crc)};
  b.Write(std::span<const std::uint8_t>(tail, 3));
  return n + 8;
}

}  // namespace goutils::gnss
