// Fuzz target of the BSON reader: any input either fails with an error or gives a tree whose
// document reads back, and documents settle after one round (bytes2 == bytes3).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumic/json.h"
#include "lumic/value.h"

namespace {

std::string Encode(const lumic::NuboValue& v) {
  std::string out;
  v.ToBson(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  lumic::ValueRef root = lumic::NewCacheValue(lumic::ValueType::Object);
  lumic::ValueRef plain = lumic::NewValue(lumic::ValueType::Object);
  ostrel::Error err = root->LoadFromBson(in, true);
  ostrel::Error plain_err = plain->LoadFromBson(in, false);
  if (ostrel::ErrText(err) != ostrel::ErrText(plain_err)) std::abort();  // same reading
  if (err || root->Type() != lumic::ValueType::Object) return 0;
  std::string json;
  root->ToJson(true, 2, false, json);
  std::string bytes1 = Encode(*root);
  lumic::ValueRef back = lumic::NewCacheValue(lumic::ValueType::Object);
  if (back->LoadFromBson(bytes1, false)) std::abort();  // what the writer writes reads back
  std::string bytes2 = Encode(*back);
  lumic::ValueRef again = lumic::NewValue(lumic::ValueType::Object);
  if (again->LoadFromBson(bytes2, false)) std::abort();
  if (Encode(*again) != bytes2) std::abort();
  return 0;
}
