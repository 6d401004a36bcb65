// Casting a target's capabilities once.
#include "plg/plgbase/inner_target.h"

#include "MyProj/wrapper/sv_request.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/format.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase {

bool InnerTarget::Released() const {
  return utils != nullptr && utils->GetReleaseFlag() == 1;
}

InnerTarget MakeInnerTarget(ostrel::ObjectRef obj) {
  InnerTarget t;
  ostrel::Object* o = obj.get();
  if (o == nullptr) return t;
  t.dispatch = dynamic_cast<IDispatchData*>(o);
  t.send = dynamic_cast<ISendKVs*>(o);
  t.getsub = dynamic_cast<IGetSubscriber*>(o);
  t.map = dynamic_cast<IPlgMap*>(o);
  t.syncmap = dynamic_cast<ISyncMap*>(o);
  t.pickone = dynamic_cast<IPickOne*>(o);
  t.utils = dynamic_cast<IPlugUtils*>(o);
  t.pub = dynamic_cast<ostrel::subpub::IPub*>(o);
  t.sub = dynamic_cast<ostrel::subpub::ISub*>(o);
  t.unsub = dynamic_cast<ostrel::subpub::IUnsub*>(o);
  t.subscribe = dynamic_cast<goutils::utils::ISubscribe*>(o);
  t.subscribeEx = dynamic_cast<goutils::utils::ISubscribeEx*>(o);
  t.unsubscribe = dynamic_cast<goutils::utils::IUnSubscribe*>(o);
  t.request = dynamic_cast<goutils::utils::IRequestIntf*>(o);
  t.getvalue = dynamic_cast<goutils::utils::IGetValue*>(o);
  t.listener = dynamic_cast<goutils::utils::IListenerOpera*>(o);
  t.mutex = dynamic_cast<goutils::utils::IMutexOpera*>(o);
  t.svrequest = dynamic_cast<myproj::wrapper::ISVRequest*>(o);
  t.obj = std::move(obj);
  return t;
}

std::optional<InnerTarget> ResolveAgain(const InnerTarget& cached, const std::string& id) {
  if (cached ? !cached.Released() : id.empty()) return std::nullopt;
  ostrel::ObjectRef obj = id.empty() ? nullptr : FindPluginByID(id);
  if (!obj && !cached) return std::nullopt;
  return MakeInnerTarget(std::move(obj));
}

namespace {

void ReplaceTemplText(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

ostrel::Error PlgMapRefusal(bool released, const InnerTarget& target, const std::string& id) {
  if (released) return ostrel::NewError("插件已经释放!");
  if (!target) return ostrel::NewError("插件不存在");
  if (!target.map) return ostrel::Errorf("插件[%s]不支持IPlgMap接口", id);
  return nullptr;
}

std::string ExpandEndpointTempl(std::string templ, const std::shared_ptr<ostrel::Object>& owner) {
  templ = ReplacePlaceholderForFileName(templ);
  auto named = ostrel::As<IPlugin_GetPlugID>(owner);
  ReplaceTemplText(templ, "$plugid$", named ? named->GetPlugID() : std::string());
  ReplaceTemplText(templ, "$now$", ostrel::NowString());
  return templ;
}

std::string ObjectTypeName(const ostrel::ObjectRef& obj) {
  return obj ? ostrel::Value(obj).TypeName() : std::string("<nil>");
}

}  // namespace plg::plgbase
