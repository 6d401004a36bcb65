// Most-significant-bit-first bit fields, the bit order of RTCM 3 messages: bit position p is
// bit 7 - p % 8 of byte p / 8. Fields must lie inside their bytes; reads past the end panic.
#include <cstring>

#include "ostrel/bounds.h"
#include "ostrel/bytes_builder.h"

namespace ostrel {
namespace {

// The byte that holds bit position i, checked against the size.
std::size_t BitByteIndex(std::int64_t i, std::size_t size) {
  std::int64_t byte = i / 8;
  if (i < 0 || byte >= static_cast<std::int64_t>(size)) {
    PanicIndex(i < 0 ? i : byte, static_cast<std::int64_t>(size));
  }
  return static_cast<std::size_t>(byte);
}

}  // namespace

std::uint64_t GetBitU64(ByteView b, std::int64_t pos, std::int64_t n) {
  std::uint64_t v = 0;
  for (std::int64_t i = pos; i < pos + n; i++) {
    std::uint8_t byte = b[BitByteIndex(i, b.size())];
    v = v << 1 | ((byte >> (7 - i % 8)) & 1u);
  }
  return v;
}

std::uint32_t GetBitU(ByteView b, std::int64_t pos, std::int64_t n) {
  return static_cast<std::uint32_t>(GetBitU64(b, pos, n));
}

std::int32_t GetBitI32(ByteView b, std::int64_t pos, std::int64_t n) {
  std::uint32_t u = GetBitU(b, pos, n);
  if (n >= 1 && n <= 31 && (u & (1u << (n - 1))) != 0) u |= ~0u << n;
  return static_cast<std::int32_t>(u);
}

void SetBitU64(std::span<std::uint8_t> b, std::int64_t pos, std::int64_t n, std::uint64_t v) {
  if (n < 1 || n > 64) return;
  std::uint64_t mask = std::uint64_t{1} << (n - 1);
  for (std::int64_t i = pos; i < pos + n; i++, mask >>= 1) {
    std::uint8_t& byte = b[BitByteIndex(i, b.size())];
    auto bit = static_cast<std::uint8_t>(1u << (7 - i % 8));
    if (v & mask) {
      byte |= bit;
    } else {
      byte &= static_cast<std::uint8_t>(~bit);
    }
  }
}

std::uint64_t BytesBuilder::GetBitU64(std::int64_t offset, std::int64_t pos, std::int64_t n) const {
  return ostrel::GetBitU64(Tail(offset), pos, n);
}

std::uint32_t BytesBuilder::GetBitU(std::int64_t offset, std::int64_t pos, std::int64_t n) const {
  return ostrel::GetBitU(Tail(offset), pos, n);
}

std::uint16_t BytesBuilder::GetBitU16(std::int64_t offset, std::int64_t pos, std::int64_t n) const {
  return static_cast<std::uint16_t>(ostrel::GetBitU64(Tail(offset), pos, n));
}

std::int64_t BytesBuilder::GetBitUAsInt(std::int64_t offset, std::int64_t pos,
                                        std::int64_t n) const {
  return ostrel::GetBitU(Tail(offset), pos, n);
}

std::int64_t BytesBuilder::GetBitI(std::int64_t offset, std::int64_t pos, std::int64_t n) const {
  return GetBitI32(Tail(offset), pos, n);
}

void BytesBuilder::SetBitU64(std::int64_t offset, std::int64_t pos, std::int64_t n,
                             std::uint64_t v) {
  ostrel::SetBitU64(Tail(offset), pos, n, v);
}

void BytesBuilder::SetBitI64(std::int64_t offset, std::int64_t pos, std::int64_t n,
                             std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  if (n >= 1 && n <= 64) {
    std::uint64_t sign = std::uint64_t{1} << (n - 1);
    u = v < 0 ? (u | sign) : (u & ~sign);
  }
  ostrel::SetBitU64(Tail(offset), pos, n, u);
}

}  // namespace ostrel
