// The plug-in registry: holders by id, serialised loads, the create, configure and release
// sequences, the plug-in event channel and the count of live plug-in objects.
#include "plg/plgbase/registry.h"

#include <algorithm>
#include <vector>

#include "MyProj/wrapper/capabilities.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/closer.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/subpub/subscribe.h"
#include "plg/plgbase/closing_plugs.h"
#include "plg/plgbase/contract.h"

namespace plg::plgbase {

using ostrel::Error;
using ostrel::ObjectRef;
using ostrel::Value;

namespace {

// The live count: weak references to the objects the host created, pruned as they expire,
// so the count falls when an object is destroyed, not when it is released.
class PlugAliveTracker {
 public:
  void Add(const ObjectRef& obj) {
    ostrel::MutexLock lock(mu_);
    objs_.push_back(obj);
    if (objs_.size() >= prune_at_) {
      PruneLocked();
      prune_at_ = std::max<std::size_t>(64, 2 * objs_.size());
    }
  }
  std::int32_t Count() {
    ostrel::MutexLock lock(mu_);
    PruneLocked();
    return static_cast<std::int32_t>(objs_.size());
  }

 private:
  void PruneLocked() PEX_REQUIRES(mu_) {
    std::erase_if(objs_, [](const std::weak_ptr<ostrel::Object>& w) { return w.expired(); });
  }

  ostrel::Mutex mu_;
  std::vector<std::weak_ptr<ostrel::Object>> objs_ PEX_GUARDED_BY(mu_);
  std::size_t prune_at_ PEX_GUARDED_BY(mu_) = 64;
};

PlugAliveTracker& AliveTracker() {
  static auto* tracker = new PlugAliveTracker();
  return *tracker;
}

// Holders this thread is loading now, so that a load of the same id from inside one is
// refused instead of waiting for itself.
thread_local std::vector<const PlugHolder*> tls_loading;

class LoadingMark {
 public:
  explicit LoadingMark(const PlugHolder* h) : h_(h) { tls_loading.push_back(h); }
  ~LoadingMark() { tls_loading.erase(std::find(tls_loading.begin(), tls_loading.end(), h_)); }
  LoadingMark(const LoadingMark&) = delete;
  LoadingMark& operator=(const LoadingMark&) = delete;

 private:
  const PlugHolder* h_;
};

std::shared_ptr<PlugHolder> HolderOf(const Value& v, const std::string& id) {
  auto holder = v.As<PlugHolder>();
  if (!holder) throw ostrel::Panic(ostrel::Sprintf("[%s]插件注册表中的对象不是插件持有者", id));
  return holder;
}

// The release sequence for an object of `type` that the holder held under its id.
void ReleasePlugObject(PlugHolder& holder, const ObjectRef& obj, const std::string& type) {
  const std::string& id = holder.GetId();
  ClosingPlugMark closing(id, type);
  PlugEventChannel().Pub("plug/beforeRelease", 0, {Value(id), Value(obj)});
  if (auto notify = ostrel::As<goutils::utils::IObjectNotify>(obj)) {
    // The release notice has nobody to report to.
    (void)notify->OnObjectNotify(Value(holder.shared_from_this()), 1, Value());
  } else if (auto closer = ostrel::As<ostrel::Closer>(obj)) {
    (void)closer->Close();  // the release sequence ignores close errors
  }
  PlugEventChannel().Pub("plug/release", 0, {Value(obj), Value(id), Value()});
}

}  // namespace

Error PlugHolder::ApplyType(std::string_view type) {
  // The held object's type, which the check replaces before it releases the object.
  const std::string old_type = ObjType();
  return CheckInnerObject(
      type,
      [this, &old_type](const ObjectRef& old) {
        Publish(nullptr);
        ReleasePlugObject(*this, old, old_type);
      },
      [this](const ObjectRef& obj) {
        // Counted and visible from creation, so an OnCreate that fails leaves no object
        // that lookups miss but the holder keeps.
        AliveTracker().Add(obj);
        Publish(obj);
        if (auto setid = ostrel::As<IPlugin_SetID>(obj)) setid->SetPlugID(GetId());
        goutils::utils::TryOnCreate(obj);
      });
}

void PlugHolder::ReleaseLocked() {
  // The "NONE" type forgets the object and hands it to the release sequence; never fails.
  (void)ApplyType("NONE");
}

void PlugHolder::RemoveLocked() {
  load_mu_.AssertHeld();
  removed_ = true;
  Publish(nullptr);
  PlugsGroup().Remove(Value(GetId()));
}

goutils::utils::GSyncMapGroup& PlugsGroup() {
  static auto* group = goutils::utils::CheckGetObjGroup(Value("plugs")).get();
  return *group;
}

bool WithPlugHolder(const std::string& id, const std::function<void(PlugHolder&)>& fn) {
  for (;;) {
    auto holder = HolderOf(PlugsGroup().LoadOrStoreFunc(
                               Value(id), [&] { return Value(std::make_shared<PlugHolder>(id)); }),
                           id);
    if (std::find(tls_loading.begin(), tls_loading.end(), holder.get()) != tls_loading.end()) {
      return false;
    }
    ostrel::MutexLock lock(holder->load_mu_);
    if (holder->removed_) continue;  // removed while this thread waited: take the new one
    LoadingMark mark(holder.get());
    fn(*holder);
    return true;
  }
}

ObjectRef FindPluginByID(std::string_view id) {
  auto [v, ok] = PlugsGroup().Load(Value(id));
  if (!ok) return nullptr;
  auto holder = v.As<PlugHolder>();
  return holder ? holder->Published() : nullptr;
}

void ClosePlugObject(PlugHolder& holder) {
  ostrel::MutexLock lock(holder.load_mu_);
  if (ObjectRef obj = holder.GetObject()) ReleasePlugObject(holder, obj, holder.ObjType());
}

void DeferPlugs() {
  PlugsGroup().Range([](const Value& key, const Value& v) {
    auto holder = v.As<PlugHolder>();
    if (!holder) {
      PlugsGroup().Remove(key);
      return true;
    }
    ostrel::MutexLock lock(holder->load_mu_);
    if (holder->removed_) return true;
    holder->ReleaseLocked();
    holder->RemoveLocked();
    return true;
  });
}

std::int32_t GetPlgAliveObjectCnt() {
  return AliveTracker().Count();
}

Error InnerReloadConf(const ObjectRef& plug, const ConfRef& conf) {
  auto [reloaded, err] =
      myproj::wrapper::TryReloadConf(plug.get(), conf ? *conf : myproj::wrapper::SuperValue());
  if (!reloaded) {
    if (auto setter = ostrel::As<goutils::utils::IConfigSet>(plug)) {
      err = setter->SetConfig(conf ? Value(conf) : Value());
    } else if (auto notify = ostrel::As<goutils::utils::IObjectNotify>(plug)) {
      err = notify->OnObjectNotify(Value(), 2, conf ? Value(conf) : Value()).err;
    }
  }
  if (goutils::utils::ErrIsUnChangedErr(err)) return nullptr;
  return err;
}

Error TryDispatchData(const ObjectRef& plug, std::string_view topic, const Value& sender,
                      const Value& data, const Value& tag) {
  if (auto dispatch = ostrel::As<IDispatchData>(plug)) {
    return dispatch->DispatchData(topic, sender, data, tag);
  }
  if (auto send = ostrel::As<ISendKVs>(plug)) {
    return send->SendKVs(topic, std::span<const Value>(&data, 1));
  }
  return ostrel::Errorf("%v不支持分发接口", plug);
}

ostrel::subpub::Subscribe& PlugEventChannel() {
  static auto* channel = new ostrel::subpub::Subscribe();
  return *channel;
}

}  // namespace plg::plgbase
