// The resolved target of an endpoint: the plug-in object and its capabilities, cast once
// when it is found, so that a delivery tests plain pointers.
#pragma once

#include <memory>
#include <string>

#include "ostrel/error.h"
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

// Why a map operation (IPlgMap) cannot go to the target: "插件已经释放!" for a released
// endpoint, "插件不存在" without target, "插件[id]不支持IPlgMap接口"; null when it can.
ostrel::Error PlgMapRefusal(bool released, const InnerTarget& target, const std::string& id);

// An endpoint template with the file-name placeholders, "$plugid$" (the owner's plug-in id,
// empty without one) and "$now$" (the local time) replaced.
std::string ExpandEndpointTempl(std::string templ, const std::shared_ptr<ostrel::Object>& owner);

// The name of an object's type, for status texts.
std::string ObjectTypeName(const ostrel::ObjectRef& obj);

}  // namespace plg::plgbase
