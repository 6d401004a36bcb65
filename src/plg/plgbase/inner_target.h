// The resolved target of an endpoint: the plug-in object and its capabilities, cast once
// when it is found, so that a delivery tests plain pointers; and the snapshot that every
// endpoint's deliveries read, with the one target resolution they share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {
class ISubscribe;
class ISubscribeEx;
class IUnSubscribe;
class IRequestIntf;
class IGetValue;
class IListenerOpera;
class IMutexOpera;
}  // namespace goutils::utils
namespace ostrel::subpub {
class IPub;
class ISub;
class IUnsub;
}  // namespace ostrel::subpub
namespace myproj::wrapper {
class ISVRequest;
}  // namespace myproj::wrapper

namespace plg::plgbase {

class IDispatchData;
class ISendKVs;
class IGetSubscriber;
class IPlgMap;
class ISyncMap;
class IPickOne;
class IPlugUtils;

// Capability pointers stay valid while `obj` is held.
struct InnerTarget {
  ostrel::ObjectRef obj;
  IDispatchData* dispatch = nullptr;
  ISendKVs* send = nullptr;
  IGetSubscriber* getsub = nullptr;
  IPlgMap* map = nullptr;
  ISyncMap* syncmap = nullptr;
  IPickOne* pickone = nullptr;
  IPlugUtils* utils = nullptr;
  ostrel::subpub::IPub* pub = nullptr;
  ostrel::subpub::ISub* sub = nullptr;
  ostrel::subpub::IUnsub* unsub = nullptr;
  goutils::utils::ISubscribe* subscribe = nullptr;
  goutils::utils::ISubscribeEx* subscribeEx = nullptr;
  goutils::utils::IUnSubscribe* unsubscribe = nullptr;
  goutils::utils::IRequestIntf* request = nullptr;
  goutils::utils::IGetValue* getvalue = nullptr;
  goutils::utils::IListenerOpera* listener = nullptr;
  goutils::utils::IMutexOpera* mutex = nullptr;
  myproj::wrapper::ISVRequest* svrequest = nullptr;

  explicit operator bool() const { return obj != nullptr; }
  // The object answers that it was released (IPlugUtils).
  bool Released() const;
};

InnerTarget MakeInnerTarget(ostrel::ObjectRef obj);

// What replaces a cached target: nothing while it is live (a target without IPlugUtils always
// is) or when there is neither a target nor an id to look up; otherwise the object now
// registered under the id, or an empty target, so a released plug-in never gets another call
// and one declared again under the id gets the next.
std::optional<InnerTarget> ResolveAgain(const InnerTarget& cached, const std::string& id);

// The immutable snapshot of an endpoint (`Hot` has `target` and `plugID`): deliveries read it
// without a lock, writers are serialised by a small mutex.
template <class Hot>
class EndpointSnapshot {
 public:
  using Ref = std::shared_ptr<const Hot>;

  explicit EndpointSnapshot(Hot initial = Hot())
      : hot_(std::make_shared<const Hot>(std::move(initial))) {}

  Ref Load() const { return hot_.Load(); }

  // Replaces the snapshot by edit(copy of the current one).
  Ref Edit(const std::function<void(Hot&)>& edit) {
    ostrel::MutexLock lock(mu_);
    auto next = std::make_shared<Hot>(*hot_.Load());
    edit(*next);
    Ref out = next;
    hot_.Store(out);
    return out;
  }

  // The snapshot with its target resolved by ResolveAgain, stored for the next readers. When a
  // writer replaced the snapshot during the look-up, the writer's snapshot stands.
  Ref Resolve() {
    Ref h = hot_.Load();
    std::optional<InnerTarget> again = ResolveAgain(h->target, h->plugID);
    if (!again) return h;
    ostrel::MutexLock lock(mu_);
    Ref cur = hot_.Load();
    if (cur->plugID != h->plugID || cur->target.obj != h->target.obj) return cur;
    auto next = std::make_shared<Hot>(*cur);
    next->target = std::move(*again);
    Ref out = next;
    hot_.Store(out);
    return out;
  }

 private:
  ostrel::Mutex mu_;
  ostrel::AtomicSnapshot<const Hot> hot_;
};

// Why a map operation (IPlgMap) cannot go to the target: "插件已经释放!" for a released
// endpoint, "插件不存在" without target, "插件[id]不支持IPlgMap接口"; null when it can.
ostrel::Error PlgMapRefusal(bool released, const InnerTarget& target, const std::string& id);

// An endpoint template with the file-name placeholders, "$plugid$" (the owner's plug-in id,
// empty without one) and "$now$" (the local time) replaced.
std::string ExpandEndpointTempl(std::string templ, const std::shared_ptr<ostrel::Object>& owner);

// The name of an object's type, for status texts.
std::string ObjectTypeName(const ostrel::ObjectRef& obj);

}  // namespace plg::plgbase
