// The thin WebSocket topic service plug-in: its service, path, counters and status page.
#include "plg/plgnet/ws_serv_plg.h"

#include <atomic>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/speed_monitor.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgnet {

namespace gh = goutils::gohttp;
using myproj::wrapper::SuperValue;

PlgHttpWsServ::PlgHttpWsServ(std::string id) : plug_id_(std::move(id)) {}

void PlgHttpWsServ::SetPlugID(std::string_view id) {
  ostrel::MutexLock lock(mu_);
  plug_id_ = std::string(id);
}

std::string PlgHttpWsServ::PlugId() const {
  ostrel::MutexLock lock(mu_);
  return plug_id_;
}

std::shared_ptr<myproj::prjhttpws::WsHttpService> PlgHttpWsServ::Service() const {
  ostrel::MutexLock lock(mu_);
  return wsservice_;
}

std::string PlgHttpWsServ::WsUrl() const {
  ostrel::MutexLock lock(mu_);
  return wsurl_;
}

ostrel::Error PlgHttpWsServ::ReloadConf(const SuperValue& conf) {
  ostrel::MutexLock lock(mu_);
  if (!wsservice_) {
    // Only a pattern the service registered itself is removed again.
    auto registered = std::make_shared<std::atomic<bool>>(false);
    wsservice_ = myproj::prjhttpws::NewWsHttpServiceHandleEx(
        [registered](std::string_view path, gh::HandlerRef handler) {
          auto mux = gh::DefaultHttpServeMux();
          registered->store(mux && mux->RegisterHandler(path, std::move(handler)));
        },
        [registered](std::string_view path) {
          auto mux = gh::DefaultHttpServeMux();
          if (mux && registered->exchange(false) && !path.empty()) mux->UnRegisterHandleFunc(path);
        });
    wsservice_->LogTypeStr = plug_id_;
    wsservice_->OriginCheck = [origins = origins_](const gh::Request& r) {
      return origins->Allows(r);
    };
    monitor_send_ = goutils::utils::NewMonitorSpeedSizeRec();
    monitor_recv_ = goutils::utils::NewMonitorSpeedSizeRec();
    goutils::utils::DefaultMonitorCenter().AddMonitorRec(ostrel::Value(monitor_send_),
                                                         monitor_send_);
    goutils::utils::DefaultMonitorCenter().AddMonitorRec(ostrel::Value(monitor_recv_),
                                                         monitor_recv_);
    wsservice_->ConfigMonitor(monitor_send_, monitor_recv_);
  }
  if (conf) origins_->Configure(conf);
  if (auto url = conf ? conf.ValueByName("wsurl") : std::nullopt; url && url->IsString()) {
    if (std::string text = url->String(); !text.empty() && text != wsurl_) {
      (void)wsservice_->ConfigServiceUrl(text);  // differs from the current path
      wsurl_ = std::move(text);
    }
  }
  return nullptr;
}

ostrel::Result<ostrel::Value> PlgHttpWsServ::OnObjectNotify(const ostrel::Value&, int kind,
                                                            const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    if (auto svc = Service(); svc && !svc->ServiceURL().empty()) svc->Close();
  }
  return {ostrel::Value(), nullptr};
}

HookResult PlgHttpWsServ::OnHttpStatus(PlgHttpRec& rec) {
  std::shared_ptr<myproj::prjhttpws::WsHttpService> svc;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send, recv;
  std::string url;
  {
    ostrel::MutexLock lock(mu_);
    svc = wsservice_;
    send = monitor_send_;
    recv = monitor_recv_;
    url = wsurl_;
  }
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("send-info", send ? send->Info() : std::string());
  doc.SetKeyValue("recv-info", recv ? recv->Info() : std::string());
  doc.SetKeyValue("online", static_cast<std::int64_t>(svc ? svc->Online() : 0));
  doc.SetKeyValue("ws-url", url);
  doc.SetKeyValue("ws-ex-status", svc ? svc->ExStatus() : std::string());
  doc.SetKeyValue("drop-n", svc ? svc->DropN() : 0);
  doc.SetKeyValue("cut-n", svc ? svc->CutN() : 0);
  doc.SetKeyValue("topic-refused-n", svc ? svc->TopicRefusedN() : 0);
  myproj::prjhttputils::JSON2TableRec(rec.RespW, "", doc.AsJSONString(false));
  doc.Clear();
  return {};
}

ostrel::Result<ostrel::Value> CreatePlgHttpWsServFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgHttpWsServ>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
