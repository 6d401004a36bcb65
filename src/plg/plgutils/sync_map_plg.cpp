// The shared map plug-in.
#include "plg/plgutils/sync_map_plg.h"

#include "ostrel/sync_map.h"

namespace plg::plgutils {

ostrel::Error PlgSyncMap::ReloadConf(const myproj::wrapper::SuperValue&) {
  return nullptr;
}

std::pair<ostrel::Value, bool> PlgSyncMap::LoadOrStore(const ostrel::Value& key,
                                                       const ostrel::Value& value) {
  return lst_map_.LoadOrStore(key, value);
}

std::pair<ostrel::Value, bool> PlgSyncMap::RemoveAndGet(const ostrel::Value& key) {
  return lst_map_.RemoveAndGet(key);
}

void PlgSyncMap::Set(const ostrel::Value& key, ostrel::Value value) {
  lst_map_.Set(key, std::move(value));
}

ostrel::Value PlgSyncMap::Get(const ostrel::Value& key, ostrel::Value def) const {
  return lst_map_.Get(key, std::move(def));
}

void PlgSyncMap::Range(
    const std::function<bool(const ostrel::Value&, const ostrel::Value&)>& visitor) const {
  lst_map_.Range(visitor);
}

int PlgSyncMap::Count() const {
  return ostrel::SyncMapLength(lst_map_);
}

ostrel::Result<ostrel::Value> CreatePlgSyncMapFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgSyncMap>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
