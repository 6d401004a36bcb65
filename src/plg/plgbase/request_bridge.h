// The request bridge plug-ins: "plg.request.impl.ex" sends tagged request documents through
// one endpoint and waits for the answer with the same id on another; "plg.request.from.ex"
// serves them with the DoRequest of a third plug-in.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/capability.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgbase {

// What both bridges share: the two endpoints, the message list, the status answer, and a
// Close that releases the endpoints, so a re-declared bridge's old subscription is gone.
class RequestBridgePlg : public PlgBase,
                         public myproj::wrapper::IReloadConf,
                         public IStatusRequest {
 public:
  using PlgBase::PlgBase;

  ostrel::Error Close() override;
  // 1: an empty array; 98: the message list; 99: {"now": time}; else three links.
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;

 protected:
  // The endpoints, made on first use.
  std::shared_ptr<InnerEx> ReqPlg();
  std::shared_ptr<InnerEx> RespPlg();
  // The document a delivery carries: a document itself (copied when `own`), or JSON bytes or
  // text parsed; the warning "[非法数据]..." and null for anything else.
  SVRef DataDoc(const ostrel::Value& data, bool own);
  void StartMessages();

 private:
  ostrel::Mutex mu_;
  std::shared_ptr<InnerEx> req_plg_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<InnerEx> resp_plg_ PEX_GUARDED_BY(mu_);
};

class RequestImplExPlg final : public RequestBridgePlg, public goutils::utils::IRequestIntf {
 public:
  using RequestBridgePlg::RequestBridgePlg;

  // "req-plg": where requests go; "resp-plg": where responses arrive (subscribed).
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // args: the request document and the time-out in seconds (default 30). Answers the
  // response document or an error value.
  ostrel::Value DoRequest(const ostrel::Args& args) override;
  // The clock the wait for a response runs on (tests use a manual one).
  void SetClock(ostrel::Clock& clock);

 private:
  bool OnResp(const ostrel::Value& data);

  std::atomic<ostrel::Clock*> clock_{&ostrel::SystemClock()};
};

class RequestFromExPlg final : public RequestBridgePlg {
 public:
  using RequestBridgePlg::RequestBridgePlg;

  // "req-plg": where requests arrive (subscribed); "resp-plg": where responses go;
  // "impl-plg": the plug-in whose DoRequest answers.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Error Close() override;

 private:
  bool OnRequest(const ostrel::Value& data);
  void Serve(const std::string& id, const SVRef& request);

  ostrel::Mutex impl_mu_;
  std::shared_ptr<InnerPlug> impl_plg_ PEX_GUARDED_BY(impl_mu_);
};

ostrel::Result<ostrel::Value> CreateRequestImplExPlgFunc(const ostrel::Args& args);
ostrel::Result<ostrel::Value> CreateRequestFromExPlgFunc(const ostrel::Args& args);

}  // namespace plg::plgbase
