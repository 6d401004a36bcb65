// Fuzz target of the MessagePack reader: any input either fails with an error or gives a tree
// whose encoding reads back, and encodings settle after one round (bytes2 == bytes3).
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
  v.ToMsgPack(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  lumic::ValueRef root = lumic::NewCacheValue(lumic::ValueType::Object);
  lumic::ValueRef plain = lumic::NewValue(lumic::ValueType::Array);
  ostrel::Error err = root->LoadFromMsgPack(in, true);
  ostrel::Error plain_err = plain->LoadFromMsgPack(in, false);
  if (ostrel::ErrText(err) != ostrel::ErrText(plain_err)) std::abort();  // same reading
  if (err) return 0;
  std::string json;
  root->ToJson(false, 1, true, json);
  std::string bytes1 = Encode(*root);
  lumic::ValueRef back = lumic::NewCacheValue(lumic::ValueType::Object);
  if (back->LoadFromMsgPack(bytes1, false)) std::abort();  // what the writer writes reads back
  std::string bytes2 = Encode(*back);
  lumic::ValueRef again = lumic::NewValue(lumic::ValueType::Object);
  if (again->LoadFromMsgPack(bytes2, false)) std::abort();
  if (Encode(*again) != bytes2) std::abort();
  return 0;
}
