// The plug-in registry: the "plugs" group of holders by plug-in id, the create, configure and
// release sequences applied to a holder, the plug-in event channel and the live count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/utils/obj_pojo.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {
class GSyncMapGroup;
}  // namespace goutils::utils
namespace ostrel::subpub {
class Subscribe;
}  // namespace ostrel::subpub
namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

// A configuration document, or none.
using ConfRef = std::shared_ptr<myproj::wrapper::SuperValue>;

// The registry holder of one plug-in id. Loads of the id take its lock, so they never
// overlap; lookups read the object it publishes and never wait for a load.
class PlugHolder final : public goutils::utils::ObjPojo {
 public:
  explicit PlugHolder(std::string id) : ObjPojo(std::move(id)) {}

  // The object lookups see: set when a load creates it, cleared before it is released.
  ostrel::ObjectRef Published() const {
    ostrel::MutexLock lock(published_mu_);
    return published_;
  }

  // The three below run only inside WithPlugHolder's function, which holds the lock.

  // The create sequence for a declared type: the same type keeps the
  // object; another type releases it first; "NONE" or empty leaves none; otherwise the
  // factory makes one, which gets its id, OnCreate and a place in the live count.
  ostrel::Error ApplyType(std::string_view type);
  // Removes the holder from the registry; later loads of the id make a new one.
  void RemoveLocked();
  // The release sequence for the held object, which the holder then forgets.
  void ReleaseLocked();

 private:
  friend bool WithPlugHolder(const std::string& id, const std::function<void(PlugHolder&)>& fn);
  friend void DeferPlugs();
  friend void ClosePlugObject(PlugHolder& holder);

  void Publish(ostrel::ObjectRef obj) {
    ostrel::MutexLock lock(published_mu_);
    published_.swap(obj);  // the old object is let go with `obj`, after the lock
  }

  ostrel::Mutex load_mu_;
  bool removed_ PEX_GUARDED_BY(load_mu_) = false;
  mutable ostrel::Mutex published_mu_;
  ostrel::ObjectRef published_ PEX_GUARDED_BY(published_mu_);
};

// The "plugs" group of the process-wide group map.
goutils::utils::GSyncMapGroup& PlugsGroup();

// Runs fn with the registry holder of `id` (made when missing) locked for a load. False,
// without calling fn, when this thread is already loading that id (a plug-in whose
// configuration loads its own declaration again).
bool WithPlugHolder(const std::string& id, const std::function<void(PlugHolder&)>& fn);

// The object held under `id`; null when there is no holder or it holds no object.
ostrel::ObjectRef FindPluginByID(std::string_view id);

// The release sequence for one holder's object: "plug/beforeRelease", OnObjectNotify(holder,
// 1, none) or else Close, "plug/release". The holder keeps its object reference.
void ClosePlugObject(PlugHolder& holder);

// Releases every object in the registry and removes every holder, waiting for loads under
// way to end first.
void DeferPlugs();

// Plug-in objects the host created that are not destroyed yet.
std::int32_t GetPlgAliveObjectCnt();

// The configure sequence: ReloadConf, else SetConfig, else OnObjectNotify(none, 2, conf),
// else success; UnChangedErr counts as success.
ostrel::Error InnerReloadConf(const ostrel::ObjectRef& plug, const ConfRef& conf);

// Hands data to a plug-in: DispatchData, else SendKVs with the data alone, else
// "%v不支持分发接口".
ostrel::Error TryDispatchData(const ostrel::ObjectRef& plug, std::string_view topic,
                              const ostrel::Value& sender, const ostrel::Value& data,
                              const ostrel::Value& tag);

// The channel of "plug/beforeRelease", "plug/release" and "plug/changed".
ostrel::subpub::Subscribe& PlugEventChannel();

}  // namespace plg::plgbase
