// Fuzz target of the JSON reader: any input either fails with an error or gives a tree that
// both writers write and that reads back from the compact text as an equal tree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumic/json.h"

namespace {

// Values whose text reads back as another kind: DateTime nodes are written as /Date(ms)/,
// which the reader takes as seconds up to nine digits and refuses before 1970, and a Double
// that overflowed to infinity is written +Inf, which reads as the Inf node (the dialect's
// limits). Trees holding them are only read back.
bool HoldsInexact(const lumic::NuboValue* n) {
  if (n == nullptr) return false;
  if (n->Type() == lumic::ValueType::DateTime) return true;
  if (n->Type() == lumic::ValueType::Double && !std::isfinite(n->DoubleSlot())) return true;
  for (const lumic::strkv& kv : n->PairList()) {
    if (HoldsInexact(kv.V)) return true;
  }
  for (const lumic::NuboValue* e : n->Elements()) {
    if (HoldsInexact(e)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool pool = size % 2 == 0;
  auto [v, err] = lumic::NewValueFromJson(in, pool, true);
  if (!v) {
    if (!err) std::abort();  // a failure always says why
    (void)err->Error();
  } else {
    for (std::uint8_t style : {0, 1, 2}) {
      std::string compact, indented;
      v->ToJson(false, style, true, compact);
      v->ToJson(true, style, style == 2, indented);
      auto [back, back_err] = lumic::NewValueFromJson(compact, !pool, false);
      if (!back) std::abort();  // what the writers write reads back
      // Style 0 keeps every byte of the texts: the values come back as they were.
      if (style == 0 && !HoldsInexact(v.get()) && !v->Equal(back.get())) std::abort();
      (void)v->String();
    }
  }
  // The same input read in place into a cache root and into a plain node.
  lumic::ValueRef root = lumic::NewCacheValue(lumic::ValueType::Object);
  (void)root->LoadFromJson(in, true);
  lumic::ValueRef plain = lumic::NewValue(lumic::ValueType::Array);
  (void)plain->LoadFromJson(in, false);
  return 0;
}
