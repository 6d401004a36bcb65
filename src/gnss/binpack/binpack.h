// The binary pack frames under the stream transports' package name; one implementation,
// shared with the base library's package.
#pragma once

#include "ostrel/binpack/binpack.h"

namespace gnss::binpack {

using ostrel::binpack::BinPackStrDecode;
using ostrel::binpack::kMaxDataLen;
using ostrel::binpack::kMaxKeyLen;
using ostrel::binpack::kMaxMsgId;
using ostrel::binpack::WriteBinPack;
using ostrel::binpack::WriteBinPackStr;

}  // namespace gnss::binpack
