// The concurrent maps of this package: GSyncMapGroup (the base library's SyncMap with
// search-filtered listings), GSyncMap (groups by key) and the plain any-to-any SyncMap.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "goutils/utils/capability.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/sync_map.h"
#include "ostrel/value.h"

namespace goutils::utils {

using ostrel::SyncMapLength;

class GSyncMapGroup : public ostrel::SyncMap {
 public:
  // SearchVal of a value that has the capability; true for any other value.
  static bool TrySearchVal(const ostrel::Value& value, const ostrel::Value& search);
  // The values matching `search` (all when it is null), in CompareLess order.
  ostrel::List FilterAndSort(const ostrel::Value& search) const;
  // Visits FilterAndSort's list with each index until the visitor returns false.
  void FilterAndSortRange(const ostrel::Value& search,
                          const std::function<bool(int, const ostrel::Value&)>& visitor) const;
};

// Groups by key, made on first use.
class GSyncMap {
 public:
  std::shared_ptr<GSyncMapGroup> CheckGetGroup(const ostrel::Value& key);

 private:
  ostrel::ConcurrentMap<ostrel::Value, std::shared_ptr<GSyncMapGroup>> groups_;
};

// The process's map of groups, made on first use and never destroyed.
GSyncMap& GlobalGSyncMap();
// The process's group of that name, made when missing.
inline std::shared_ptr<GSyncMapGroup> CheckGetObjGroup(const ostrel::Value& name) {
  return GlobalGSyncMap().CheckGetGroup(name);
}

// A concurrent map from any key to any value with load, load-or-store and delete.
class SyncMap {
 public:
  std::pair<ostrel::Value, bool> Load(const ostrel::Value& key) const { return m_.Load(key); }
  std::pair<ostrel::Value, bool> LoadOrStore(const ostrel::Value& key, ostrel::Value value) {
    return m_.LoadOrStore(key, std::move(value));
  }
  std::pair<ostrel::Value, bool> LoadAndDelete(const ostrel::Value& key) {
    return m_.LoadAndDelete(key);
  }
  bool Remove(const ostrel::Value& key) { return m_.RemoveEx(key); }

 private:
  ostrel::ConcurrentMap<ostrel::Value, ostrel::Value> m_;
};

}  // namespace goutils::utils
