// Bit fields of RTCM 3 messages: bit n is bit 7 - n % 8 of byte n / 8, fields read most
// significant bit first. Every read is checked against the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/byte_view.h"

namespace goutils::gnss {

// A field that ends past the buffer (or a negative position) throws ostrel::Panic with the
// runtime's index text, as an index error does.
std::uint32_t GetBitU(ostrel::ByteView buf, std::int64_t pos, std::int64_t len);
std::uint8_t GetBitU8(ostrel::ByteView buf, std::int64_t pos, std::int64_t len);
std::uint16_t GetBitU16(ostrel::ByteView buf, std::int64_t pos, std::int64_t len);
std::uint64_t GetBitU64(ostrel::ByteView buf, std::int64_t pos, std::int64_t len);
// Two's complement of `len` (at most 64) bits, sign-extended to 64 bits.
std::int64_t GetBitI64(ostrel::ByteView buf, std::int64_t pos, std::int64_t len);

// Reads fields one after another and stops at the first that does not fit, keeping the
// runtime's text of the failed read, so decoders need no exception.
class BitReader {
 public:
  explicit BitReader(ostrel::ByteView buf) : buf_(buf) {}

  std::optional<std::uint64_t> U(std::int64_t pos, std::int64_t len);
  std::optional<std::int64_t> I(std::int64_t pos, std::int64_t len);
  bool Failed() const { return !failure_.empty(); }
  // "runtime error: index out of range [i] with length n" of the first failed read.
  const std::string& Failure() const { return failure_; }

 private:
  bool Fits(std::int64_t pos, std::int64_t len);

  ostrel::ByteView buf_;
  std::string failure_;
};

}  // namespace goutils::gnss
