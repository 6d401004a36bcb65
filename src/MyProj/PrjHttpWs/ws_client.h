// WsClient: one outgoing WebSocket connection kept alive on the network runtime: dialled
// with an Origin, redialled after a loss, pinged and dropped after silence by time-wheel
// tasks, frames queued in call order through the default worker groups onto the
// connection's bounded write queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/dnet/peer_drops.h"
#include "goutils/gohttp/websocket.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/bytes.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {
class TimeWheel;
}

namespace myproj::prjhttpws {

// The Origin of a handshake to `url`: "http://" (for ws:// and any other text) or "https://"
// (for wss://) followed by the URL's part after the scheme up to its first "/".
std::string WsOriginOfUrl(std::string_view url);

// One live connection at frame level: a send that refuses to run twice at once, pings, and
// the time of the last frame read.
class WsConnEx {
 public:
  explicit WsConnEx(goutils::gohttp::WsConnRef conn) : conn_(std::move(conn)) {}

  // Queues one frame (type: 1 text, 2 binary) on the connection's write queue without
  // waiting for the socket: the queue's refusal (full, or the first write error) is returned;
  // `sent` (on an I/O thread, must not block) learns how the write ended.
  ostrel::Error SendWsMessage(std::uint8_t type, ostrel::Bytes data,
                              goutils::gohttp::WsConn::SentFunc sent = nullptr);
  ostrel::Error SendPingMessage();
  // More than `span` since the last frame (data, ping or pong) read at `now`.
  bool CheckTimeOut(ostrel::Duration span, ostrel::Time now) const;
  void Close();
  // Ends the link as failed: what the server never acknowledged is dropped and counted.
  void Cut();
  const goutils::gohttp::WsConnRef& Conn() const { return conn_; }

 private:
  std::atomic<std::uint32_t> sending_{0};
  goutils::gohttp::WsConnRef conn_;
};

class WsClient : public ostrel::Object, public std::enable_shared_from_this<WsClient> {
 public:
  // type: 1 text, 2 binary.
  using FrameFunc = std::function<void(WsClient&, std::uint8_t type, const ostrel::Bytes& data)>;
  using EventFunc = std::function<void(WsClient&)>;
  using ErrFunc = std::function<void(WsClient&, const ostrel::Error&)>;
  using SendErrFunc = std::function<void(WsClient&, std::uint8_t type, const ostrel::Bytes& data,
                                         const ostrel::Error&)>;

  WsClient(std::string url, std::string origin, ostrel::Clock& clock);
  ~WsClient() override;

  // Starts the connection loop and returns at once: the loop is a chain of steps on the
  // network runtime and the blocking pool, not a thread of the caller's, so a thousand
  // clients cost no thousand threads. One loop per client (a second Start logs a warning);
  // it runs until Stop, and WaitFor waits for its end.
  void Start();
  void Stop();
  // True once no loop runs; false when `timeout` passed first.
  bool WaitFor(ostrel::Duration timeout);
  // Starts the ping task and the silence check, once.
  void CheckStartPingTask();
  // True when the URL or the origin (derived from the URL when empty) changed; a change
  // disconnects and the loop dials the new values.
  bool ConfigWsReqUrl(std::string_view url, std::string_view origin);
  // Closes the live connection; the first reason of a connection is kept.
  void RequestDisconnect(std::string_view reason);
  // Queues one frame on the live connection; the bytes are not copied. When the connection's
  // write queue is full (the server stopped reading), the oldest frames waiting are dropped
  // for it and the link stays, so the server gets current frames first when it reads again;
  // one whose write fails later disconnects with
  // "发送数据出现异常:%s"; either way OnSendErr hears of it. Every frame dropped so, or for
  // want of a link, is counted (DroppedN) and logged under LogType once as the dropping begins
  // and once with its count when the server has taken all but half the queue again or the
  // link ends.
  ostrel::Error SendMsg(std::uint8_t type, ostrel::Bytes data);
  // Frames dropped for the server: without a link, pushed out of its full queue, or lost with
  // a write that failed.
  std::uint64_t DroppedN() const { return drops_.Total(); }

  bool IsConnected() const { return connected_.load() == 1; }
  // A connection is live (also while OnConnect runs, before IsConnected).
  bool HasConn() const;
  // The request URL of the live connection; empty after a failed dial.
  std::string RemoteAddr() const;
  std::string GetWsReqUrl() const;
  std::string GetOriginUrl() const;
  // "[time]reason" of the last disconnect.
  std::string DisMsg() const;
  std::int64_t ConnN() const { return conn_n_.load(); }
  bool Terminated() const { return terminated_.load(); }
  std::uint64_t ObjDNA() const { return obj_dna_; }

  // One run of the ping task: a ping frame queued behind the frames sent before it.
  void PingOnce();
  // One run of the silence check: disconnects with "PONG超时断线" after SilenceTimeout
  // without a frame. True when it did.
  bool CheckSilence();

  std::string LogType;
  // Set before Start.
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> Monitor_SendSize;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> Monitor_RecvSize;
  FrameFunc OnSent;
  SendErrFunc OnSendErr;
  FrameFunc OnRecv;
  EventFunc OnDis;
  EventFunc OnConnect;
  ErrFunc OnConnectErr;

  // Settings, with their defaults. The wait after a failed dial, and after a link that
  // lived less than StableLinkTime (a peer that accepts and drops at once is not dialled in
  // a hot loop); a link that lived longer is dialled again at once.
  ostrel::Duration RetryDelay = std::chrono::seconds(10);
  ostrel::Duration StableLinkTime = std::chrono::seconds(1);
  ostrel::Duration PingInterval = std::chrono::seconds(20);
  ostrel::Duration SilenceTimeout = std::chrono::seconds(30);
  std::uint64_t MaxMessageBytes = 16ull << 20;
  // The most each step of a dial may take (the TCP connect, TLS and the WebSocket handshake);
  // it bounds the dial only, never the link it made.
  ostrel::Duration DialTimeout = std::chrono::seconds(30);
  // The wheel of the ping and silence tasks; the process's default wheel when null.
  goutils::utils::TimeWheel* Wheel = nullptr;

  struct Impl;

 private:
  std::shared_ptr<WsConnEx> Live() const;
  void Turn();
  void Dialled(const std::string& url, const std::string& origin,
               ostrel::Result<goutils::gohttp::WsConnRef> result);
  void ConnectFailed(const ostrel::Error& err, std::string_view log_format);
  void Lost(const std::shared_ptr<WsConnEx>& conn, const ostrel::Error& err);
  void Wait(ostrel::Duration d);
  void Ended();
  // `failed`: the link is cut (WsConnEx::Cut), not closed.
  void DisconnectConn(const std::shared_ptr<WsConnEx>& conn, std::string_view reason,
                      bool failed = false);
  // OnSendErr, guarded; posted off the I/O thread that saw a write fail.
  void RunSendErr(std::uint8_t type, const ostrel::Bytes& data, const ostrel::Error& err);
  void PostSendErr(std::uint8_t type, ostrel::Bytes data, ostrel::Error err);
  ostrel::Value Key();
  void Dropped(const ostrel::Error& why);
  goutils::dnet::DropsLog DropsLogOf(const std::string& url) const { return {LogType, url}; }

  ostrel::Clock& clock_;
  const std::uint64_t obj_dna_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int32_t> start_flag_{0};
  std::atomic<std::int32_t> ping_flag_{0};
  std::atomic<std::int32_t> close_flag_{0};
  std::atomic<std::int32_t> connected_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<std::int64_t> conn_n_{0};
  std::atomic<std::int64_t> connect_mono_ns_{0};
  goutils::dnet::PeerDrops drops_;

  mutable ostrel::Mutex mu_;
  std::string url_ PEX_GUARDED_BY(mu_);
  std::string origin_ PEX_GUARDED_BY(mu_);
  std::string remote_addr_ PEX_GUARDED_BY(mu_);
  std::string dismsg_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<WsConnEx> conn_ PEX_GUARDED_BY(mu_);
  // Whether a loop runs, for WaitFor.
  bool running_ PEX_GUARDED_BY(mu_) = false;
};

std::shared_ptr<WsClient> NewWsClient(std::string url, std::string origin,
                                      ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace myproj::prjhttpws
