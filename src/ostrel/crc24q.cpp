// The table-driven CRC-24Q loop; the table is built at compile time from the polynomial.
#include "ostrel/crc24q.h"

#include <array>

#include "ostrel/bounds.h"

namespace ostrel {
namespace {

constexpr std::uint32_t kCrc24qPoly = 0x1864CFB;

constexpr std::array<std::uint32_t, 256> MakeCrc24qTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; i++) {
    std::uint32_t crc = i << 16;
    for (int bit = 0; bit < 8; bit++) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= kCrc24qPoly;
    }
    table[i] = crc & 0xFFFFFF;
  }
  return table;
}
constexpr auto kCrc24qTable = MakeCrc24qTable();

std::uint32_t Crc24qLoop(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  crc &= 0xFFFFFF;
  for (std::size_t i = 0; i < n; i++) {
    crc = ((crc << 8) & 0xFFFFFF) ^ kCrc24qTable[((crc >> 16) ^ p[i]) & 0xFF];
  }
  return crc;
}

}  // namespace

std::uint32_t CRC24Q(ByteView buf, std::int64_t len) {
  auto size = static_cast<std::int64_t>(buf.size());
  if (len < 0 || len > size) PanicSliceLen(len, size);
  return Crc24qLoop(0, buf.data(), static_cast<std::size_t>(len));
}

std::uint32_t CRC24QBuf(ByteView buf) {
  return Crc24qLoop(0, buf.data(), buf.size());
}

std::uint32_t CRC24QContinue(std::uint32_t crc, ByteView buf) {
  return Crc24qLoop(crc, buf.data(), buf.size());
}

}  // namespace ostrel
