// GSyncMap's groups and GSyncMapGroup's search-filtered listings.
#include "goutils/utils/sync_map.h"

namespace goutils::utils {

std::shared_ptr<GSyncMapGroup> GSyncMap::CheckGetGroup(const ostrel::Value& key) {
  if (auto [group, ok] = groups_.Load(key); ok) return group;
  return groups_.LoadOrStore(key, std::make_shared<GSyncMapGroup>()).first;
}

bool GSyncMapGroup::TrySearchVal(const ostrel::Value& value, const ostrel::Value& search) {
  auto searchable = value.As<ISearchVal>();
  return !searchable || searchable->SearchVal(search);
}

}  // namespace goutils::utils
