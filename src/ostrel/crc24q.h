// CRC-24Q of the RTCM 3 standard: polynomial 0x1864CFB, initial value 0, most significant
// bit first, no reflection and no final XOR. '123456789' gives 0xCDE703.
#pragma once

#include <cstdint>

#include "ostrel/byte_view.h"

namespace ostrel {

// The checksum of the first `len` bytes of `buf` (len must not exceed its size).
std::uint32_t CRC24Q(ByteView buf, std::int64_t len);
// The checksum of the whole sequence.
std::uint32_t CRC24QBuf(ByteView buf);
// The checksum continued from `crc` (the value over the bytes before) over `buf`; continuing
// over the pieces of a sequence gives the checksum of the whole.
std::uint32_t CRC24QContinue(std::uint32_t crc, ByteView buf);

}  // namespace ostrel
