// The 0xF2 and 0xF1 frame writers: limits first, then the header, key, data and the
// CRC-24Q over everything after the start byte.
#include <array>

#include "ostrel/binpack/binpack.h"
#include "ostrel/crc24q.h"
#include "ostrel/format.h"

namespace ostrel::binpack {
namespace {

void WriteFrame(BytesBuilder& sink, std::uint8_t start, const std::array<std::uint8_t, 4>& head,
                ByteView key, ByteView data) {
  sink.Grow(static_cast<std::int64_t>(key.size() + data.size() + kFrameOverhead));
  sink.WriteByte(start);
  const ByteView head_view(std::span<const std::uint8_t>(head.data(), head.size()));
  sink.Write(head_view);
  sink.Write(key);
  sink.Write(data);
  std::uint32_t crc = CRC24QContinue(0, head_view);
  crc = CRC24QContinue(crc, key);
  crc = CRC24QContinue(crc, data);
  sink.WriteByte(static_cast<std::uint8_t>(crc >> 16));
  sink.WriteByte(static_cast<std::uint8_t>(crc >> 8));
  sink.WriteByte(static_cast<std::uint8_t>(crc));
}

Error DataTooLong(ByteView data) {
  if (data.size() <= kMaxDataLen) return nullptr;
  return NewError(Sprintf("data size must less than %d", kMaxDataLen));
}

}  // namespace

Error WriteBinPackStr(BytesBuilder& sink, ByteView key, ByteView data) {
  if (key.size() > kMaxKeyLen) return NewError(Sprintf("key must less than %d", kMaxKeyLen));
  if (Error err = DataTooLong(data)) return err;
  const auto k = static_cast<std::uint32_t>(key.size());
  const auto l = static_cast<std::uint32_t>(data.size());
  WriteFrame(sink, 0xF2,
             {static_cast<std::uint8_t>(0x80 | ((k >> 7) & 0x7F)),
              static_cast<std::uint8_t>(0x80 | (k & 0x7F)), static_cast<std::uint8_t>(l >> 8),
              static_cast<std::uint8_t>(l)},
             key, data);
  return nullptr;
}

Error WriteBinPack(BytesBuilder& sink, std::uint16_t msgid, ByteView data) {
  if (msgid > kMaxMsgId) return NewError(Sprintf("msgid must less than %d", kMaxMsgId));
  if (Error err = DataTooLong(data)) return err;
  const auto l = static_cast<std::uint32_t>(data.size());
  WriteFrame(sink, 0xF1,
             {static_cast<std::uint8_t>(0xA0 | (msgid >> 8)), static_cast<std::uint8_t>(msgid),
              static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)},
             {}, data);
  return nullptr;
}

}  // namespace ostrel::binpack
