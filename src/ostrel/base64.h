// Standard Base64 (RFC 4648 alphabet, '=' padding). The decoder skips carriage returns and
// line feeds, and its error names the offset of the first bad input byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/byte_view.h"
#include "ostrel/error.h"

namespace ostrel {

std::string Base64Encode(ByteView data);
// "illegal base64 data at input byte N" on a bad text.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace ostrel
