// Fuzz target of the MessagePack reader: any input either fails with an error or gives a tree
// whose encoding reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "binary_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckBinaryRoundTrip(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](lumic::NuboValue& v, std::string_view in, bool share) {
        return v.LoadFromMsgPack(in, share);
      },
      [](const lumic::NuboValue& v, std::string& out) { v.ToMsgPack(out); }, false);
  return 0;
}
