// Storing pairs of a binary document under keys that may repeat: a repeated key replaces the
// value of the first pair with it, in linear time per document (MessagePack and BSON readers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Tessaly/numparse.h"
#include "lumic/value.h"

namespace lumic::detail {

// Finds the pair of a key in one Object while it is filled; small Objects are scanned, larger
// ones get a hash index, so a document of many keys is not read in quadratic time.
class PairIndex {
 public:
  // The position of the first pair of obj with the key, or -1.
  std::int64_t Find(const NuboValue& obj, std::string_view key) {
    std::size_t n = obj.Pairs().size();
    if (n < kScanMax && index_.empty()) return obj.Pairs().indexByName(key);
    for (; indexed_ < n; indexed_++)
      index_.try_emplace(std::string(obj.Pairs().strkvs()[indexed_].K.view()), indexed_);
    auto it = index_.find(std::string(key));
    return it == index_.end() ? -1 : static_cast<std::int64_t>(it->second);
  }

 private:
  static constexpr std::size_t kScanMax = 16;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t indexed_ = 0;
};

// SetKeyValue of a reader: an Array takes a decimal key other than -1 as an index, any other
// node becomes an Object; a repeated key replaces the value in place. key_view tells whether
// the key text outlives the tree (it may then be viewed instead of copied).
inline void StoreReadPair(NuboValue* obj, std::string_view key, bool key_view, NuboValue* child,
                          PairIndex& index) {
  if (obj->Type() == ValueType::Array) {
    std::int64_t i;
    if (tessaly::TryParseInt64(key, i) && i != -1) {
      obj->SetIndexValue(i, child);
      return;
    }
  }
  if (obj->Type() != ValueType::Object) obj->Reset(ValueType::Object);
  std::int64_t at = index.Find(*obj, key);
  if (at >= 0) {
    obj->PutPairValue(static_cast<std::size_t>(at), child);
  } else {
    obj->AddPair(key_view ? KeyText::View(key) : KeyText::Copy(key), child);
  }
}

}  // namespace lumic::detail
