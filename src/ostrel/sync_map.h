// SyncMap: the concurrent map from any value to any value, with typed reads, joined text
// values and bulk setting from "key=value;..." text on top of ConcurrentMap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ostrel/concurrent_map.h"
#include "ostrel/value.h"

namespace ostrel {

extern template class ConcurrentMap<Value, Value>;

class SyncMap : public ConcurrentMap<Value, Value>, public Object {
 public:
  // The stored value read as a 32-bit integer (GetInt32Value), else `def`.
  std::int32_t AsInt32(const Value& key, std::int32_t def) const;
  // The stored value read as text (GetStrValue), else `def`.
  std::string AsString(const Value& key, std::string_view def) const;

  // The text values of ListEx joined with `sep`; other values are skipped.
  std::string ValAsString(std::string_view sep, const Filter& filter, const Less& less) const;
  // ValAsString ordered by byte-wise text comparison, descending when `desc` is not 0.
  std::string ValAsString2(std::string_view sep, const Filter& filter, int desc) const;

  // Sets each "key=value" piece of a ";"-separated text, key and value as texts.
  void BatchSetFromStr(std::string_view text);
};

// The number of entries of a concurrent map.
template <class K, class V, class H, class E>
int SyncMapLength(const ConcurrentMap<K, V, H, E>& m) {
  return m.Count();
}

}  // namespace ostrel
