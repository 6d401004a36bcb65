// PlgHttpWsService ("net.ws.service"): a WebSocket path on the shared serve mux with an
// exact-topic subscribe centre behind it. Each connection is a WsServiceConn with a random
// session id, through which plug-ins send to that one client, read its request or refuse it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/gohttp/websocket.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgnet/ws_origins.h"
#include "plg/plgnet/ws_serv_common.h"

namespace goutils::gohttp {
class ResponseWriter;
struct Request;
}  // namespace goutils::gohttp

namespace plg::plgnet {

class PlgHttpWsService;

class WsServiceConn final : public ostrel::Object,
                            public std::enable_shared_from_this<WsServiceConn> {
 public:
  WsServiceConn(std::string sessionid, std::string remote_addr,
                std::weak_ptr<PlgHttpWsService> owner, goutils::gohttp::WsConnRef conn,
                std::shared_ptr<const goutils::gohttp::Request> request);

  // A text, a document (indented JSON) or bytes as one text frame through the owner's
  // workers; "未知的发送数据:%v" for anything else. Empty bytes send nothing.
  ostrel::Error SendV(const ostrel::Value& value);
  // One value: SendV; more: a document of the pairs. "没有需要发送的数据" without values.
  ostrel::Error SendKVS(const ostrel::Args& values);
  const std::string& GetSessionID() const { return sessionid_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Counts of channels newly subscribed and removed; once the connection has ended nothing is
  // subscribed any more. A channel past the client's bounds is not taken: the first
  // refusal's reason goes to `refused`.
  int SubscribleChannel(std::string_view channels, std::string* refused = nullptr);
  int UnsubscribleChannel(std::string_view channels);
  // The upgrade request (without its body); null once the connection has ended.
  std::shared_ptr<const goutils::gohttp::Request> Request() const;
  // Queues {"code":-1,"msg":"token is invalid!"}, then closes the connection.
  void RequestDis();
  bool TransAttachInfo() const { return trans_attach_info_.load(); }
  // Frames dropped because the client did not read.
  std::int64_t Dropped() const { return peer_->dropped.load(); }

 private:
  friend class PlgHttpWsService;
  void OnClose();
  goutils::gohttp::WsConnRef Conn() const;
  goutils::utils::SubscribeCallBack ForwardCallback();

  const std::string sessionid_;
  const std::string remote_addr_;
  const std::weak_ptr<PlgHttpWsService> owner_;
  const std::shared_ptr<WsPeer> peer_;
  ostrel::ConcurrentMap<std::string, bool> channel_map_;
  std::atomic<bool> trans_attach_info_{false};
  // Subscribing, unsubscribing and the close, one at a time.
  ostrel::Mutex sub_mu_;
  bool closed_ PEX_GUARDED_BY(sub_mu_) = false;
  mutable ostrel::Mutex mu_;
  goutils::gohttp::WsConnRef conn_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<const goutils::gohttp::Request> request_ PEX_GUARDED_BY(mu_);
};

class PlgHttpWsService final : public plgbase::PlgBase,
                               public myproj::wrapper::IReloadConf,
                               public plgbase::ISendKVs,
                               public plgbase::IDispatchData,
                               public goutils::utils::ISubscribe,
                               public goutils::utils::IUnSubscribe,
                               public IHttpStatus {
 public:
  explicit PlgHttpWsService(std::string id);
  ~PlgHttpWsService() override;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  void ConfigServiceURL(std::string_view url);
  // Withdraws the path, ends the open connections, stops the workers.
  ostrel::Error Close() override;

  // One document gets "__topic" and is dispatched; no value or pairs go as a new document;
  // one value of another kind sends nothing and is counted.
  ostrel::Error SendKVs(std::string_view topic, std::span<const ostrel::Value> values) override;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  void SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                        goutils::utils::SubscribeCallBack cb) override;
  bool UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) override;
  HookResult OnHttpStatus(PlgHttpRec& rec) override;

  std::string ServiceURL() const { return path_.Url(); }
  std::int32_t Online() const { return online_.load(); }
  // Message size, send queue and time limits of the connections accepted from now on.
  void SetConnOptions(const goutils::gohttp::WsOptions& options);
  goutils::gohttp::WsOptions ConnOptions() const;
  // Frames dropped because their client did not read; clients cut because a write stalled,
  // they answered nothing or sent a message too big; topics refused past a client's bounds.
  std::int64_t DropN() const;
  std::int64_t CutN() const;
  std::int64_t TopicRefusedN() const;
  // Values handed to the service that it did not send (relay bytes, texts).
  const WsUnpublished& Unpublished() const { return unpublished_; }
  // (topics on the hub, topics with a subscriber)
  std::pair<int, int> TopicCounts() const;

 private:
  friend class WsServiceConn;
  struct Hub {
    goutils::utils::SubscribeCenterRef ws_ex = goutils::utils::NewSubscribeCenter();
    std::shared_ptr<WsSendParts> parts = std::make_shared<WsSendParts>();
  };

  void OnHttpHandle(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);
  void OnRecv(const std::shared_ptr<WsServiceConn>& record, std::uint8_t type,
              const ostrel::Bytes& payload);
  // Dispatches one shared document (its text written once for every subscriber).
  void Dispatch(std::string_view topic, const ostrel::Value& sender,
                const std::shared_ptr<myproj::wrapper::SuperValue>& doc);

  std::atomic<std::int32_t> online_{0};
  ostrel::AtomicSnapshot<Hub> hub_;
  WsOriginPolicy origins_;
  WsMuxPath path_;
  WsUnpublished unpublished_;
  mutable ostrel::Mutex mu_;  // the open connections and the connection limits
  std::map<std::string, std::shared_ptr<WsServiceConn>> open_ PEX_GUARDED_BY(mu_);
  bool closed_ PEX_GUARDED_BY(mu_) = false;
  goutils::gohttp::WsOptions conn_options_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreatePlgHttpWsServiceFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
