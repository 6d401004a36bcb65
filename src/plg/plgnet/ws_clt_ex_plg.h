// The WebSocket bridge plug-in "net.wsclt.ex": local plug-ins subscribe topics on it and get
// what a remote topic server publishes on them; data handed to it is published there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils
namespace myproj::prjhttpws {
class WsHttpClt;
}  // namespace myproj::prjhttpws

namespace plg::plgnet {

class ProjWsCltExPlug final : public plgbase::PlgBase,
                              public myproj::wrapper::IReloadConf,
                              public goutils::utils::IObjectNotify,
                              public goutils::utils::ISubscribe,
                              public goutils::utils::IUnSubscribe,
                              public plgbase::IDispatchData,
                              public plgbase::ISendKVs,
                              public IHttpStatus,
                              public IHttpDo {
 public:
  explicit ProjWsCltExPlug(std::string id);
  ~ProjWsCltExPlug() override;

  // Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  void SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                        goutils::utils::SubscribeCallBack cb) override;
  bool UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) override;
  // Queued under the plug-in and published in call order; failures show on the status page.
  ostrel::Error SendKVs(std::string_view topic, std::span<const ostrel::Value> values) override;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  HookResult OnHttpStatus(PlgHttpRec& rec) override;
  HookResult OnHttpDo(PlgHttpRec& rec) override;
  ostrel::Error Close() override;
  // Drops the connection; the client dials again by itself.
  void BreakConnect();

  // The status page's document.
  myproj::wrapper::SuperValue StatusDoc();
  std::shared_ptr<myproj::prjhttpws::WsHttpClt> Client() const { return wsclt_.Load(); }
  std::int64_t ConnN() const { return conn_n_.load(); }
  std::int64_t PubErrN() const { return wsclterrcnt_.load(); }
  std::string LastWarn() const;

 private:
  std::shared_ptr<myproj::prjhttpws::WsHttpClt> MakeClient(const std::string& url);
  goutils::utils::SubscribeCenterRef CheckEx();
  void OnWsRecvTopic(myproj::prjhttpws::WsHttpClt& client, const std::string& topic,
                     const ostrel::Value& payload);
  void Publish(const std::string& topic, const ostrel::Args& values);
  void StopClient();

  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_send_;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_recv_;
  std::atomic<std::int64_t> conn_n_{0};
  std::atomic<int> request_attach_{0};
  std::atomic<int> wssubtag_{1};
  std::atomic<std::int64_t> wsclterrcnt_{0};
  ostrel::AtomicSnapshot<myproj::prjhttpws::WsHttpClt> wsclt_;
  ostrel::AtomicSnapshot<goutils::utils::SubscribeCenter> ex_;
  mutable ostrel::Mutex mu_;
  std::string last_warn_ PEX_GUARDED_BY(mu_);
  bool monitors_added_ PEX_GUARDED_BY(mu_) = false;
  ostrel::Mutex conf_mu_;  // serialises configuration, release and close
};

ostrel::Result<ostrel::Value> CreateProjWsCltExPlugFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
