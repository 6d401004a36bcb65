// The byte buffer and its free functions under this package's names: the same type as the
// base library's, so buffers pass freely between the two.
#pragma once

#include "ostrel/bytes_builder.h"
#include "ostrel/crc24q.h"

namespace goutils::utils {

using ostrel::BytesBuilder;
using ostrel::CRC24Q;
using ostrel::CRC24QBuf;
using ostrel::GetBitI32;
using ostrel::GetBitU;
using ostrel::GetBitU64;
using ostrel::NewBytesBuilder;
using ostrel::SetBitU64;

}  // namespace goutils::utils
