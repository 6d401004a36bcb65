// Fuzz target of the BSON reader: any input either fails with an error or gives a tree whose
// document reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "binary_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckBinaryRoundTrip(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](lumic::NuboValue& v, std::string_view in, bool share) {
        return v.LoadFromBson(in, share);
      },
      [](const lumic::NuboValue& v, std::string& out) { v.ToBson(out); }, true);
  return 0;
}
