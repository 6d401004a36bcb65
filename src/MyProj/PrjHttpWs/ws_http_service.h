// WsHttpService: the WebSocket topic service. Clients upgrade on one path of the serve mux,
// publish JSON objects routed by "__topic", subscribe and unsubscribe with "/cmd" commands,
// and receive what is published on the topics they hold, through a subscribe centre. Every
// frame to a client goes onto its bounded write queue: a client that does not read loses
// its frames (counted) and is cut once a write stalls. A client holds a bounded number of
// topics, and what is written for its message is a bounded multiple of it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/PrjHttpWs/ws_warn_limit.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/dnet/peer_drops.h"
#include "goutils/gohttp/http.h"
#include "goutils/gohttp/websocket.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace myproj::prjhttpws {

using myproj::wrapper::SuperValue;
class WsHttpService;

class WsSvrConn : public ostrel::Object, public std::enable_shared_from_this<WsSvrConn> {
 public:
  WsSvrConn(goutils::gohttp::WsConnRef conn, std::shared_ptr<WsHttpService> owner,
            std::string remote_addr);

  // A text, a document (indented JSON) or bytes, as one text frame, queued behind the
  // others; "websocket: send queue full" when the client stopped reading (dropped, counted,
  // and logged as the dropping begins and with its count when it reads again or ends).
  ostrel::Error SendV(const ostrel::Value& value);
  ostrel::Error SendKVS(const ostrel::Args& values);
  // Nothing once the connection has ended: a command handled after the close subscribes
  // nothing, so no subscription outlives its client. A topic past the bounds of
  // WsTopicRefusal is not taken: the first refusal's reason goes to `refused`.
  int SubscribleChannel(std::string_view list, std::string* refused = nullptr);
  int UnsubscribleChannel(std::string_view list);
  const std::string& String() const { return remote_addr_; }
  std::string LastWarning() const;
  // Frames dropped because the client did not read.
  std::int64_t Dropped() const { return dropped_.load(); }

 private:
  friend class WsHttpService;
  bool OnChannelRecv(const ostrel::Value& sender, const ostrel::Value& data);
  void OnClose();
  ostrel::Error SendText(ostrel::Bytes text);
  // Unsubscribes the topic and lets the hub forget it once nobody holds it.
  void Release(WsHttpService& owner, const std::string& topic);

  ostrel::ConcurrentMap<std::string, bool> channel_map_;
  std::weak_ptr<WsHttpService> owner_;
  // Subscribing, unsubscribing and the close, one at a time.
  ostrel::Mutex sub_mu_;
  bool closed_ PEX_GUARDED_BY(sub_mu_) = false;
  mutable ostrel::Mutex mu_;
  goutils::gohttp::WsConnRef conn_ PEX_GUARDED_BY(mu_);
  std::string last_warning_ PEX_GUARDED_BY(mu_);
  std::atomic<bool> trans_attach_info_{false};
  std::atomic<std::int64_t> dropped_{0};
  // Its bursts of drops, logged as they begin and with their count once its queue is half
  // free again or it ends.
  goutils::dnet::PeerDrops drops_;
  std::atomic<bool> ended_{false};
  std::atomic<std::int64_t> topic_refused_{0};
  std::string remote_addr_;
};

using RegisterFunc =
    std::function<void(std::string_view path, goutils::gohttp::HandlerRef handler)>;
using UnregisterFunc = std::function<void(std::string_view path)>;

class WsHttpService : public ostrel::Object, public std::enable_shared_from_this<WsHttpService> {
 public:
  WsHttpService(RegisterFunc reg, UnregisterFunc unreg);

  bool ConfigServiceUrl(std::string_view path);
  void Close();
  std::string ServiceURL() const;
  std::int32_t Online() const { return online_.load(); }
  std::string ExStatus() const;
  void ConfigMonitor(std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send,
                     std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv);
  // Publishes from the service itself; always a text.
  void DispatchMessage(std::string_view topic, const ostrel::Value& value);

  // Frames dropped because their client did not read; clients cut because a write stalled,
  // they answered nothing, or sent a message too big for the service or for the peer memory
  // budget; topics refused past the bounds of a client.
  std::int64_t DropN() const { return drop_n_.load(); }
  std::int64_t CutN() const { return cut_n_.load(); }
  std::int64_t TopicRefusedN() const { return topic_refused_n_.load(); }
  // (topics the hub knows, topics with a subscriber)
  std::pair<int, int> TopicCounts() const;

  std::string LogTypeStr;
  bool TransAttachInfoFlag = false;
  // The Origin must be an absolute URL or path; when origins (scheme://host[:port]) are
  // listed, only those and the service's own (the request's Host) connect, "*" any.
  std::vector<std::string> AllowedOrigins;
  // Set before the path is registered: decides in place of AllowedOrigins.
  std::function<bool(const goutils::gohttp::Request&)> OriginCheck;
  // Message size, send queue and time limits of the connections accepted from now on.
  void SetConnOptions(const goutils::gohttp::WsOptions& options);
  goutils::gohttp::WsOptions ConnOptions() const;
  std::function<bool(WsHttpService&, WsSvrConn&)> OnWsConnected;
  std::function<ostrel::Value(WsHttpService&, WsSvrConn&, std::string_view, SuperValue&)>
      OnTransTopic;
  std::function<void(WsHttpService&, WsSvrConn&, std::string_view, SuperValue&)> OnTransTopicEx;

 private:
  friend class WsSvrConn;
  friend std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(RegisterFunc reg,
                                                                 UnregisterFunc unreg);
  void OnHttpHandle(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);
  bool OriginAllowed(const goutils::gohttp::Request& r) const;
  void OnRecv(const std::shared_ptr<WsSvrConn>& conn, std::uint8_t type, const ostrel::Bytes& data);
  bool OnRecvCmd(const ostrel::Value& sender, const ostrel::Value& data);

  void OnConnEnd(WsSvrConn& conn, const ostrel::Error& err);

  RegisterFunc handefun_;
  UnregisterFunc unhandlefun_;
  mutable ostrel::Mutex mu_;
  std::string ws_req_url_ PEX_GUARDED_BY(mu_);
  goutils::gohttp::WsOptions conn_options_ PEX_GUARDED_BY(mu_);
  std::atomic<std::int32_t> online_{0};
  std::atomic<std::int64_t> drop_n_{0};
  std::atomic<std::int64_t> cut_n_{0};
  std::atomic<std::int64_t> topic_refused_n_{0};
  WsWarnLimit origin_warns_;
  WsWarnLimit cut_warns_;
  goutils::utils::SubscribeCenterRef sc_;
  std::shared_ptr<ostrel::Object> cmd_key_ = std::make_shared<ostrel::Object>();
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_send_, monitor_recv_;
};

std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(RegisterFunc reg, UnregisterFunc unreg);

}  // namespace myproj::prjhttpws
