// SyncMap's operations on values of any kind: typed reads, joined texts and bulk setting.
#include "ostrel/sync_map.h"

#include "ostrel/numconv.h"
#include "ostrel/strings.h"

namespace ostrel {

template class ConcurrentMap<Value, Value>;

std::int32_t SyncMap::AsInt32(const Value& key, std::int32_t def) const {
  auto [v, ok] = Load(key);
  return ok ? GetInt32Value(v, def) : def;
}

std::string SyncMap::AsString(const Value& key, std::string_view def) const {
  auto [v, ok] = Load(key);
  return ok ? GetStrValue(v, def) : std::string(def);
}

std::string SyncMap::ValAsString(std::string_view sep, const Filter& filter,
                                 const Less& less) const {
  std::string out;
  bool first = true;
  for (const Value& v : ListEx(filter, less)) {
    if (v.kind() != Kind::String) continue;
    if (!first) out.append(sep);
    out.append(v.AsString());
    first = false;
  }
  return out;
}

std::string SyncMap::ValAsString2(std::string_view sep, const Filter& filter, int desc) const {
  // Values that are not texts order before every text and equal to each other, which keeps
  // the ordering strict and weak; they are left out of the joined text anyway.
  auto ascending = [](const Value& a, const Value& b) {
    const bool at = a.kind() == Kind::String;
    const bool bt = b.kind() == Kind::String;
    if (at != bt) return bt;
    return at && a.AsString() < b.AsString();
  };
  if (desc == 0) return ValAsString(sep, filter, ascending);
  return ValAsString(sep, filter, [&](const Value& a, const Value& b) { return ascending(b, a); });
}

void SyncMap::BatchSetFromStr(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t semi = text.find(';', pos);
    auto [key, value] = Split2Str(
        text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos),
        "=");
    Set(key, value);
    if (semi == std::string_view::npos) return;
    pos = semi + 1;
  }
}

}  // namespace ostrel
