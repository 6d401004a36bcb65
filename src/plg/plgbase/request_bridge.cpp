// The request bridge plug-ins: tagging requests, waiting for their responses, and serving
// them on the worker groups.
#include "plg/plgbase/request_bridge.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/anyvalue.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/request_session.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/timeutil.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr std::string_view kRequestUUID = "__request_uuid";
constexpr std::string_view kBadData = "[非法数据]:接收到非法的数据:%+v";

// A subscription callback that reaches the plug-in only while it lives.
template <class P, class F>
InnerSubscribeCallBack WeakCallBack(const std::shared_ptr<P>& plug, F on_data) {
  return [weak = std::weak_ptr<P>(plug), on_data](const Value&, std::string_view, const Value&,
                                                  const Value& data, const Value&, bool&) {
    if (auto self = weak.lock()) ((*self).*on_data)(data);
    return true;
  };
}

}  // namespace

std::shared_ptr<InnerEx> RequestBridgePlg::ReqPlg() {
  ostrel::MutexLock lock(mu_);
  if (!req_plg_) req_plg_ = NewInnerEx();
  return req_plg_;
}

std::shared_ptr<InnerEx> RequestBridgePlg::RespPlg() {
  ostrel::MutexLock lock(mu_);
  if (!resp_plg_) resp_plg_ = NewInnerEx();
  return resp_plg_;
}

void RequestBridgePlg::StartMessages() {
  Messages().Ensure();
  AddIdlePatrolItem(shared_from_this());
}

ostrel::Error RequestBridgePlg::Close() {
  (void)PlgBase::Close();  // always succeeds
  RemovePatrolItem(shared_from_this());
  // Released endpoints drop their subscriptions, so a bridge declared again under the same
  // id is the only one that answers.
  ReqPlg()->Release();
  RespPlg()->Release();
  return nullptr;
}

SVRef RequestBridgePlg::DataDoc(const Value& data, bool own) {
  auto [doc, err] = myproj::wrapper::NewSVFrom(data, false);
  if (err || !doc || !*doc) {
    LogWarnMessage(kBadData, data);
    return nullptr;
  }
  if (own && data.As<SuperValue>()) return std::make_shared<SuperValue>(doc->CloneCache(false));
  return std::make_shared<SuperValue>(std::move(*doc));
}

Value RequestBridgePlg::DoStatusRequestRequest(const ostrel::Args& args) {
  auto request = args.empty() ? nullptr : args.front().As<SuperValue>();
  if (!request) return Value(ostrel::NewError("非法的参数"));
  switch (request->AsInt64("type", 0)) {
    case 1:
      return Value(std::make_shared<SuperValue>(myproj::wrapper::NewSVArray()));
    case 98:
      return Value(MsgList());
    case 99: {
      auto status = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
      status->SetKeyValue("now", ostrel::NowString());
      return Value(status);
    }
    default: {
      std::string page;
      for (auto [href, caption] : {std::pair{"status?type=99", "status"},
                                   std::pair{"status?type=98&n=100&searchval=", "msglist"},
                                   std::pair{"status?type=1&n=100&searchval=", "lst"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      return Value(ostrel::Bytes::Own(std::move(page)));
    }
  }
}

ostrel::Error RequestImplExPlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  (void)ReqPlg()->ReloadConf(ConfMember(conf, "req-plg"));  // always succeeds
  auto self = std::static_pointer_cast<RequestImplExPlg>(shared_from_this());
  // A failed subscription shows on the endpoint's status; the configuration still stands.
  (void)RespPlg()->ReloadConfAndSubscribe(ConfMember(conf, "resp-plg"),
                                          WeakCallBack(self, &RequestImplExPlg::OnResp));
  StartMessages();
  return nullptr;
}

void RequestImplExPlg::SetClock(ostrel::Clock& clock) {
  clock_.store(&clock);
}

Value RequestImplExPlg::DoRequest(const ostrel::Args& args) {
  auto request = args.empty() ? nullptr : args.front().As<SuperValue>();
  if (!request) return Value(ostrel::NewError("非法的参数"));
  const std::int64_t timeout = goutils::utils::GetIdxIntValFromVars(args, 1, 30);
  const std::string id = ostrel::Sprintf("%s_%d", GetPlugID(), goutils::utils::NewObjectDNA());
  request->SetKeyValue(kRequestUUID, id);
  goutils::utils::RequestSessionRef session = goutils::utils::GetRequestSession(id);
  ReqPlg()->DispatchData("", Value(shared_from_this()), Value(request), Value());
  return goutils::utils::RequestSessionWaitResp(session, std::chrono::seconds(timeout),
                                                *clock_.load());
}

bool RequestImplExPlg::OnResp(const Value& data) {
  if (data.IsNull()) return true;
  // The waiting caller gets a document of its own.
  SVRef doc = DataDoc(data, true);
  if (!doc) return true;
  const std::string id = doc->StringByName(kRequestUUID, "");
  if (id.empty()) {
    LogWarnMessage(kBadData, doc->AsJSONString(false));
    return true;
  }
  if (doc->IsObject()) doc->RemoveKey(kRequestUUID);
  (void)goutils::utils::DoRequestSessionResp(id, Value(doc));  // late answers are dropped
  return true;
}

ostrel::Error RequestFromExPlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  auto self = std::static_pointer_cast<RequestFromExPlg>(shared_from_this());
  // A failed subscription shows on the endpoint's status; the configuration still stands.
  (void)ReqPlg()->ReloadConfAndSubscribe(ConfMember(conf, "req-plg"),
                                         WeakCallBack(self, &RequestFromExPlg::OnRequest));
  (void)RespPlg()->ReloadConf(ConfMember(conf, "resp-plg"));  // always succeeds
  std::shared_ptr<InnerPlug> impl;
  {
    ostrel::MutexLock lock(impl_mu_);
    if (!impl_plg_) impl_plg_ = std::make_shared<InnerPlug>(self);
    impl = impl_plg_;
  }
  (void)impl->ReloadConf(ConfMember(conf, "impl-plg"));  // answers false by design
  StartMessages();
  return nullptr;
}

ostrel::Error RequestFromExPlg::Close() {
  (void)RequestBridgePlg::Close();  // always succeeds
  ostrel::MutexLock lock(impl_mu_);
  if (impl_plg_) impl_plg_->Release();
  return nullptr;
}

bool RequestFromExPlg::OnRequest(const Value& data) {
  if (data.IsNull()) return true;
  // The request waits for a worker: it takes a document of its own.
  SVRef request = DataDoc(data, true);
  if (!request) return true;
  std::string id = request->StringByName(kRequestUUID, "");
  if (id.empty()) {
    LogWarnMessage(kBadData, request->AsJSONString(false));
    return true;
  }
  auto weak = std::weak_ptr<RequestFromExPlg>(
      std::static_pointer_cast<RequestFromExPlg>(shared_from_this()));
  ostrel::Error err = goutils::utils::DefaultWorkers().PostTaskFunc(Value(id), [weak, id, request] {
    if (auto self = weak.lock()) self->Serve(id, request);
  });
  if (err) LogWarnMessage("[%s]请求未能投递:%s", id, err->Error());
  return true;
}

void RequestFromExPlg::Serve(const std::string& id, const SVRef& request) {
  if (request->IsObject()) request->RemoveKey(kRequestUUID);
  std::shared_ptr<InnerPlug> impl;
  {
    ostrel::MutexLock lock(impl_mu_);
    impl = impl_plg_;
  }
  const Value result =
      impl ? impl->DoRequest({Value(request)}) : Value(ostrel::NewError("内置插件不存在"));
  SVRef response;
  if (result.kind() == ostrel::Kind::Error) {
    response = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    response->SetKeyValue("__resp_raw_err", ostrel::ErrText(result.AsError()));
    response->SetKeyValue(kRequestUUID, id);
  } else {
    auto [doc, err] = myproj::wrapper::NewSVFrom(result, false);
    if (err || !doc || !*doc) {
      LogWarnMessage(kBadData, result);
      return;
    }
    response = std::make_shared<SuperValue>(std::move(*doc));
    response->SetKeyValue(kRequestUUID, id);
  }
  RespPlg()->DispatchData("", Value(shared_from_this()), Value(response), Value());
}

ostrel::Result<Value> CreateRequestImplExPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<RequestImplExPlg>(PlugIdFromArgs(args))), nullptr};
}

ostrel::Result<Value> CreateRequestFromExPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<RequestFromExPlg>(PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgbase
