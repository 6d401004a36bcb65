// PlgHttpWsServ ("net.ws.serv"): a thin plug-in over the WebSocket topic service: it sets the
// service's path on the shared serve mux, counts its traffic and shows a status page.
#pragma once

#include <memory>
#include <string>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/contract.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgnet/ws_origins.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils
namespace myproj::prjhttpws {
class WsHttpService;
}  // namespace myproj::prjhttpws

namespace plg::plgnet {

class PlgHttpWsServ final : public ostrel::Object,
                            public plgbase::IPlugin_SetID,
                            public myproj::wrapper::IReloadConf,
                            public goutils::utils::IObjectNotify,
                            public IHttpStatus,
                            public std::enable_shared_from_this<PlgHttpWsServ> {
 public:
  explicit PlgHttpWsServ(std::string id);

  void SetPlugID(std::string_view id) override;
  std::string PlugId() const;
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Kind 2 configures; kind 1 (release) withdraws the path.
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  HookResult OnHttpStatus(PlgHttpRec& rec) override;

  std::shared_ptr<myproj::prjhttpws::WsHttpService> Service() const;
  std::string WsUrl() const;

 private:
  mutable ostrel::Mutex mu_;
  std::shared_ptr<myproj::prjhttpws::WsHttpService> wsservice_ PEX_GUARDED_BY(mu_);
  std::string plug_id_ PEX_GUARDED_BY(mu_);
  std::string wsurl_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_send_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_recv_ PEX_GUARDED_BY(mu_);
  // Shared with the service's Origin check; the topic service requires an Origin.
  const std::shared_ptr<WsOriginPolicy> origins_ = std::make_shared<WsOriginPolicy>(true);
};

ostrel::Result<ostrel::Value> CreatePlgHttpWsServFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
