// Fuzz target of the YAML reader: any input either fails with an error or gives a tree that the
// JSON, MessagePack and BSON writers write; cache roots and plain nodes read alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumic/json.h"
#include "lumic/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  lumic::ValueRef root = lumic::NewCacheValue(lumic::ValueType::Object);
  lumic::ValueRef plain = lumic::NewValue(lumic::ValueType::Object);
  ostrel::Error err = root->LoadFromYaml(in);
  ostrel::Error plain_err = plain->LoadFromYaml(in);
  if (ostrel::ErrText(err) != ostrel::ErrText(plain_err)) std::abort();  // same reading
  std::string a, b;
  root->ToJson(false, 2, true, a);
  plain->ToJson(false, 2, true, b);
  if (a != b) std::abort();
  std::string mp, bs;
  root->ToMsgPack(mp);
  root->ToBson(bs);
  lumic::ValueRef back = lumic::NewCacheValue(lumic::ValueType::Object);
  if (back->LoadFromMsgPack(mp, false)) std::abort();
  return 0;
}
