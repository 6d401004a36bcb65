// Fuzz target of the BSON reader: any input either fails with an error or gives a tree whose
// document reads back as the same tree.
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
  root->ToJson(false, 1, true, json);
  std::string plain_json;
  plain->ToJson(false, 1, true, plain_json);
  if (plain_json != json) std::abort();
  std::string bytes1 = Encode(*root);
  lumic::ValueRef back = lumic::NewValue(lumic::ValueType::Object);
  if (back->LoadFromBson(bytes1, false)) std::abort();  // what the writer writes reads back
  if (Encode(*back) != bytes1) std::abort();            // as the same tree
  std::string back_json;
  back->ToJson(false, 1, true, back_json);
  if (back_json != json) std::abort();
  return 0;
}
