// The table-driven CRC-24Q loop, eight bytes a step (slicing by 8); the tables are built at
// compile time from the polynomial, so every caller shares one constant copy.
#include "ostrel/crc24q.h"

#include <array>
#include <cstring>

#include "ostrel/bounds.h"

namespace ostrel {
namespace {

constexpr std::uint32_t kCrc24qPoly = 0x1864CFB;

// The CRC is kept in the top 24 bits of a 32-bit word, so eight table lookups that do not
// depend on each other take eight bytes at a time. tables[k][b] is the CRC of byte b
// followed by k zero bytes.
constexpr std::uint32_t kCrc24qPoly32 = (kCrc24qPoly & 0xFFFFFF) << 8;

constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeCrc24qTables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t i = 0; i < 256; i++) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ kCrc24qPoly32 : crc << 1;
    tables[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; k++) {
    for (std::size_t i = 0; i < 256; i++)
      tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 24];
  }
  return tables;
}
constexpr auto kCrc24qTables = MakeCrc24qTables();

std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return __builtin_bswap32(v);
}

std::uint32_t Crc24qLoop(std::uint32_t crc24, const std::uint8_t* p, std::size_t n) {
  const auto& t = kCrc24qTables;
  std::uint32_t crc = (crc24 & 0xFFFFFF) << 8;
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t a = LoadBigEndian32(p) ^ crc;
    const std::uint32_t b = LoadBigEndian32(p + 4);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
          t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
  }
  for (; n > 0; p++, n--)
    crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return crc >> 8;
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
