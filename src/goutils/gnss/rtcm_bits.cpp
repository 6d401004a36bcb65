// Checked bit-field readers over the base library's most-significant-bit-first reader.
#include "goutils/gnss/rtcm_bits.h"

#include <algorithm>

#include "ostrel/bytes_builder.h"
#include "ostrel/format.h"

namespace goutils::gnss {

std::uint32_t GetBitU(ostrel::ByteView buf, std::int64_t pos, std::int64_t len) {
  return static_cast<std::uint32_t>(ostrel::GetBitU64(buf, pos, len));
}

std::uint8_t GetBitU8(ostrel::ByteView buf, std::int64_t pos, std::int64_t len) {
  return static_cast<std::uint8_t>(ostrel::GetBitU64(buf, pos, len));
}

std::uint16_t GetBitU16(ostrel::ByteView buf, std::int64_t pos, std::int64_t len) {
  return static_cast<std::uint16_t>(ostrel::GetBitU64(buf, pos, len));
}

std::uint64_t GetBitU64(ostrel::ByteView buf, std::int64_t pos, std::int64_t len) {
  return ostrel::GetBitU64(buf, pos, len);
}

std::int64_t GetBitI64(ostrel::ByteView buf, std::int64_t pos, std::int64_t len) {
  std::uint64_t u = ostrel::GetBitU64(buf, pos, len);
  if (len >= 1 && len < 64 && (u >> (len - 1)) & 1u) u |= ~std::uint64_t{0} << len;
  return static_cast<std::int64_t>(u);
}

bool BitReader::Fits(std::int64_t pos, std::int64_t len) {
  if (Failed()) return false;
  const auto size = static_cast<std::int64_t>(buf_.size());
  if (pos < 0) {
    failure_ = ostrel::Sprintf("runtime error: index out of range [%d] with length %d", pos, size);
    return false;
  }
  if (len > 0 && (pos + len - 1) / 8 >= size) {
    // The first byte the field needs that the buffer lacks, as the original read reports it.
    const std::int64_t byte = std::max<std::int64_t>(pos / 8, size);
    failure_ = ostrel::Sprintf("runtime error: index out of range [%d] with length %d", byte, size);
    return false;
  }
  return true;
}

std::optional<std::uint64_t> BitReader::U(std::int64_t pos, std::int64_t len) {
  if (!Fits(pos, len)) return std::nullopt;
  return ostrel::GetBitU64(buf_, pos, len);
}

std::optional<std::int64_t> BitReader::I(std::int64_t pos, std::int64_t len) {
  if (!Fits(pos, len)) return std::nullopt;
  return GetBitI64(buf_, pos, len);
}

}  // namespace goutils::gnss
