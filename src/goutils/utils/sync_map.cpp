// GSyncMap's groups, the process's map of groups and GSyncMapGroup's search-filtered
// listings.
#include "goutils/utils/sync_map.h"

#include <algorithm>

#include "goutils/utils/anyvalue.h"

namespace goutils::utils {

std::shared_ptr<GSyncMapGroup> GSyncMap::CheckGetGroup(const ostrel::Value& key) {
  if (auto [group, ok] = groups_.Load(key); ok) return group;
  return groups_.LoadOrStore(key, std::make_shared<GSyncMapGroup>()).first;
}

GSyncMap& GlobalGSyncMap() {
  static GSyncMap* map = new GSyncMap();
  return *map;
}

bool GSyncMapGroup::TrySearchVal(const ostrel::Value& value, const ostrel::Value& search) {
  return goutils::utils::TrySearchVal(value, search);
}

ostrel::List GSyncMapGroup::FilterAndSort(const ostrel::Value& search) const {
  ostrel::List out =
      ListEx([&](const ostrel::Value&,
                 const ostrel::Value& v) { return search.IsNull() || TrySearchVal(v, search); },
             nullptr);
  // CompareLess over mixed kinds need not be a strict weak order (3 < "10" as numbers,
  // "10" < "3" as texts); a merge sort stays within the range with any such order.
  std::stable_sort(out.begin(), out.end(), [](const ostrel::Value& a, const ostrel::Value& b) {
    return CompareLess(a, b);
  });
  return out;
}

void GSyncMapGroup::FilterAndSortRange(
    const ostrel::Value& search,
    const std::function<bool(int, const ostrel::Value&)>& visitor) const {
  const ostrel::List list = FilterAndSort(search);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!visitor(static_cast<int>(i), list[i])) return;
  }
}

}  // namespace goutils::utils
