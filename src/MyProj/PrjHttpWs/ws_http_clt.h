// WsHttpClt: the client side of the WebSocket topic protocol over one WsClient: publishes
// values on topics, remembers its topics and subscribes all of them again on every
// connect, hands each received topic message to one callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/PrjHttpWs/ws_client.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/value.h"

namespace myproj::prjhttpws {

class WsHttpClt : public std::enable_shared_from_this<WsHttpClt> {
 public:
  using RecvTopicFunc =
      std::function<void(WsHttpClt&, const std::string& topic, const ostrel::Value& value)>;

  // Use NewWsHttpClt: the callbacks of the WsClient need the shared pointer.
  WsHttpClt(std::string_view url, std::string_view origin, ostrel::Clock& clock);

  // Starts the ping supervision and the connection loop; returns at once (see WsClient).
  void Start();
  void Stop();
  // Waits up to 10 s for the loop to end.
  void WaitFor();
  // A text (sent unchanged when it names "__topic", spliced when it is a JSON object,
  // wrapped as {"__topic","__msg"} otherwise), a document (indented JSON with "__topic"
  // set in it) or any other value (wrapped in a document), as one text frame.
  ostrel::Error PublishMessage(std::string_view topic, const ostrel::Value& value);
  void SubScribleTopic(std::string_view list);
  ostrel::Error UnsubScribleTopic(std::string_view list);
  // Every remembered topic followed by ",".
  std::string GetSubscribleTopics() const;

  bool ConfigWsReqUrl(std::string_view url, std::string_view origin) {
    return ws_->ConfigWsReqUrl(url, origin);
  }
  void ConfigWsOnConnectErr(WsClient::ErrFunc fn) { ws_->OnConnectErr = std::move(fn); }
  void ConfigWsOnDis(WsClient::EventFunc fn) { ws_->OnDis = std::move(fn); }
  void ConfigMonitor(std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send,
                     std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv) {
    ws_->Monitor_SendSize = std::move(send);
    ws_->Monitor_RecvSize = std::move(recv);
  }
  void ConfigOnRecvTopic(RecvTopicFunc fn) { on_recv_topic_ = std::move(fn); }
  void BreakConnect(std::string_view reason) { ws_->RequestDisconnect(reason); }
  bool IsConnected() const { return ws_->IsConnected(); }
  bool GetTerminated() const { return ws_->Terminated(); }
  std::string LastDisreason() const { return ws_->DisMsg(); }
  std::int64_t GetConnNum() const { return ws_->ConnN(); }
  std::string GetWsUrl() const { return ws_->GetWsReqUrl(); }
  std::string GetWsOrgUrl() const { return ws_->GetOriginUrl(); }
  std::uint64_t ObjectDNA() const { return object_dna_; }
  // The connection, for its settings (delays, wheel); set them before Start.
  WsClient& Ws() { return *ws_; }

  // Sent as "request-attach" with each subscribe command; -1 leaves it out.
  std::atomic<int> RequestAttachInfoFlag{0};
  std::string LogTypeStr;
  // After each connect, once the subscribe command was queued.
  std::function<void(WsHttpClt&)> OnConnectedFunc;

 private:
  friend std::shared_ptr<WsHttpClt> NewWsHttpClt(std::string_view url, std::string_view origin,
                                                 ostrel::Clock& clock);
  void SendSubscribeCmd(const std::string& topics);
  void OnWsConnected();
  void OnWsRecv(std::uint8_t type, const ostrel::Bytes& data);
  void OnWsRecvGuarded(std::uint8_t type, const ostrel::Bytes& data);

  std::string url_;
  std::shared_ptr<WsClient> ws_;
  std::uint64_t object_dna_ = 0;
  ostrel::ConcurrentMap<std::string, std::string> topics_;
  RecvTopicFunc on_recv_topic_;
};

std::shared_ptr<WsHttpClt> NewWsHttpClt(std::string_view url, std::string_view origin,
                                        ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace myproj::prjhttpws
