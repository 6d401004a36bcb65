// The check the binary readers' fuzz targets share: an input read in place into a cache root
// and into a plain node gives the same result, and what the writer writes reads back as is.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "lumic/json.h"
#include "lumic/value.h"

// Load reads bytes into a node (share or copy); Encode appends a node's bytes to a text.
template <class Load, class Encode>
void CheckBinaryRoundTrip(std::string_view in, Load load, Encode encode, bool object_root) {
  lumic::ValueRef root = lumic::NewCacheValue(lumic::ValueType::Object);
  lumic::ValueRef plain = lumic::NewValue(lumic::ValueType::Object);
  ostrel::Error err = load(*root, in, true);
  ostrel::Error plain_err = load(*plain, in, false);
  if (ostrel::ErrText(err) != ostrel::ErrText(plain_err)) std::abort();  // same reading
  if (err || (object_root && root->Type() != lumic::ValueType::Object)) return;
  std::string json;
  root->ToJson(false, 1, true, json);
  std::string plain_json;
  plain->ToJson(false, 1, true, plain_json);
  if (plain_json != json) std::abort();
  std::string bytes1;
  encode(*root, bytes1);
  lumic::ValueRef back = lumic::NewValue(lumic::ValueType::Object);
  if (load(*back, bytes1, false)) std::abort();  // what the writer writes reads back
  std::string bytes2;
  encode(*back, bytes2);
  if (bytes2 != bytes1) std::abort();  // as the same tree
  std::string back_json;
  back->ToJson(false, 1, true, back_json);
  if (back_json != json) std::abort();
}
