// HTTP header fields: a map from canonical field names ("Content-Type") to their values,
// kept in name order so that listings of a header are stable.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace goutils::gohttp {

// The canonical form of a field name: the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name holding a blank or another byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the field, or the empty text.
  std::string Get(std::string_view key) const;
  // Every value of the field, or none.
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  // Replaces every value of the field with one.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  void Clear() { map_.clear(); }
  bool Empty() const { return map_.empty(); }

  // Fields in name order.
  const Map& Fields() const { return map_; }

 private:
  Map map_;
};

}  // namespace goutils::gohttp
