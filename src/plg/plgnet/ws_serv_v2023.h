// PlgHttpWsServV2023 ("net.ws.serv.v2023"): one WebSocket path on the shared serve mux with a
// topic hub behind it ("+" and "#" filters). Clients and other plug-ins publish and subscribe;
// every frame to a client leaves in order through the plug-in's workers, keyed by session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/gohttp/websocket.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/ws_origins.h"
#include "plg/plgnet/ws_serv_common.h"

namespace goutils::gohttp {
class ResponseWriter;
}  // namespace goutils::gohttp
namespace goutils::utils {
class MonitorSpeedSizeRec;
class MultiGroupTask;
}  // namespace goutils::utils
namespace ostrel::subpub {
class Subscribe;
}  // namespace ostrel::subpub

namespace plg::plgnet {

class PlgHttpWsServV2023 final : public plgbase::PlgBase,
                                 public myproj::wrapper::IReloadConf,
                                 public plgbase::ISendKVs,
                                 public plgbase::IDispatchData,
                                 public goutils::utils::ISubscribe,
                                 public goutils::utils::IUnSubscribe,
                                 public plgbase::IStatusRequest {
 public:
  explicit PlgHttpWsServV2023(std::string id);
  ~PlgHttpWsServV2023() override;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Moves the WebSocket path; an empty one withdraws it.
  void ConfigServiceURL(std::string_view url);
  // Withdraws the path, ends the open connections, stops the workers.
  ostrel::Error Close() override;

  // One document gets "__topic" and goes as indented JSON, one text goes as it is, no value
  // or pairs go as a new document; anything else publishes nothing and is counted.
  ostrel::Error SendKVs(std::string_view topic, std::span<const ostrel::Value> values) override;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  // Filters with "+" and "#"; one subscription per subscriber id and filter.
  void SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                        goutils::utils::SubscribeCallBack cb) override;
  bool UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) override;
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;

  std::string ServiceURL() const;
  std::int64_t Online() const;
  // Message size, send queue and time limits of the connections accepted from now on.
  void SetConnOptions(const goutils::gohttp::WsOptions& options);
  goutils::gohttp::WsOptions ConnOptions() const;
  // The hub's "subtopic-n:%d, channel:%d, sess:%d".
  std::string HubStatus() const;
  // Frames dropped because their client did not read; clients cut because a write stalled,
  // they answered nothing or sent a message too big; topics refused past a client's bounds.
  std::int64_t DropN() const;
  std::int64_t CutN() const;
  std::int64_t TopicRefusedN() const;
  // Values handed to the service that it did not publish (relay bytes, for one).
  const WsUnpublished& Unpublished() const { return unpublished_; }
  // The session ids of the open connections, in text order.
  std::vector<std::string> SessionIds() const;
  const WsOriginPolicy& Origins() const { return origins_; }

 private:
  struct Session;
  // The parts made by the first configuration, shared with the connections' callbacks.
  struct Hub;

  void OnHttpHandle(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);
  // Publishes a text made when a subscriber needs it (a PubText).
  void Publish(std::string_view topic, const std::shared_ptr<ostrel::Object>& text);
  std::shared_ptr<Hub> CurrentHub() const { return hub_.Load(); }

  std::atomic<std::uint32_t> subsessionid_{0};
  ostrel::AtomicSnapshot<Hub> hub_;
  WsOriginPolicy origins_;
  WsMuxPath path_;
  WsUnpublished unpublished_;
  mutable ostrel::Mutex mu_;  // the session table and the connection limits
  std::map<std::string, goutils::gohttp::WsConnRef> sessions_ PEX_GUARDED_BY(mu_);
  goutils::gohttp::WsOptions conn_options_ PEX_GUARDED_BY(mu_);
  bool closed_ PEX_GUARDED_BY(mu_) = false;
};

ostrel::Result<ostrel::Value> CreatePlgHttpWsServV2023Func(const ostrel::Args& args);

}  // namespace plg::plgnet
