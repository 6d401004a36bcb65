// "utils.sync.map": a process-wide map of values shared by naming its plug-in id; other
// plug-ins reach LoadOrStore and RemoveAndGet through their InnerPlug endpoints.
#pragma once

#include <functional>
#include <utility>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/concurrent_map.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgutils {

class PlgSyncMap final : public plgbase::PlgBase,
                         public myproj::wrapper::IReloadConf,
                         public plgbase::ISyncMap {
 public:
  using PlgBase::PlgBase;

  // Reads nothing; always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;

  // Keys are equal when of the same kind and equal; each operation is atomic on its own.
  std::pair<ostrel::Value, bool> LoadOrStore(const ostrel::Value& key,
                                             const ostrel::Value& value) override;
  std::pair<ostrel::Value, bool> RemoveAndGet(const ostrel::Value& key) override;
  void Set(const ostrel::Value& key, ostrel::Value value);
  ostrel::Value Get(const ostrel::Value& key, ostrel::Value def) const;
  // Visits the entries in no fixed order until the visitor answers false.
  void Range(const std::function<bool(const ostrel::Value&, const ostrel::Value&)>& visitor) const;
  int Count() const;

 private:
  ostrel::ConcurrentMap<ostrel::Value, ostrel::Value> lst_map_;
};

ostrel::Result<ostrel::Value> CreatePlgSyncMapFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
