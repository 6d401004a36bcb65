// MqttConn: one MQTT version 5 client connection that dials and redials by itself in the
// background, and runs subscribe, unsubscribe, publish and disconnect requests within deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace sp::mqttv5 {

// The largest packet the broker may send when the configuration names none.
inline constexpr std::uint32_t kMqttDefaultMaxPacket = 4U << 20;

struct MqttConnConfig {
  // The broker, "mqtt://host:port" or another scheme the client takes ("tcp", "ws", ...).
  std::string url;
  // Empty: the broker assigns one.
  std::string client_id;
  // Each sent only when not empty.
  std::string user, pass;
  // The client library sends a PINGREQ after this long without a packet either way (it looks
  // every tenth of it: up to 44 s at 40 s) and gives the link up when it goes unanswered one
  // and a half times as long: a broker that answers TCP and not MQTT (a proxy that stopped
  // forwarding) is left 100-108 s after the last packet it passed, and a broker whose process
  // stalls (mosquitto busy with a message of hundreds of MiB answers nobody for tens of
  // seconds on a loaded machine) keeps its link for at least 60 s. A path that went silent is
  // found by the socket's own guard, within 15 s; a broker that closes or resets the link is
  // noticed at once.
  ostrel::Duration keep_alive = 40 * ostrel::kSecond;
  // Announced to the broker (Maximum Packet Size), which then drops any larger message for
  // this client; a broker that sends one all the same has it dropped here and the link cut
  // with DISCONNECT "Packet too large" (0x95).
  std::uint32_t max_packet = kMqttDefaultMaxPacket;
  // Delays between dials: the first failed dial waits retry_min, each further one twice as
  // long up to retry_max. After the loss of a link that lived at least retry_min the first
  // redial is at once, then the same: a broker that comes back is found again within about
  // retry_max. A link lost sooner counts as a failed dial, so a broker that takes every
  // connection and drops it is dialled at that pace, not in a loop.
  ostrel::Duration retry_min = 1 * ostrel::kSecond;
  ostrel::Duration retry_max = 1 * ostrel::kSecond;
};

// Called on the client's threads; they must not destroy the connection they belong to.
struct MqttConnHandlers {
  // Every accepted connection, the first and each one after a loss.
  std::function<void()> up;
  // Every PUBLISH received; the payload shares the received message's storage.
  std::function<void(std::string_view topic, const ostrel::Bytes& payload)> message;
  // A dial that failed, or a connection lost or cut (a packet larger than max_packet).
  std::function<void(const std::string& err)> client_error;
  // DISCONNECT sent by the broker: its reason code and reason string (empty when absent).
  std::function<void(int reason_code, const std::string& reason)> server_disconnect;
};

// A request the broker refused: its answer carried a reason code of 0x80 or above.
class MqttRefusedError final : public ostrel::ErrorBase {
 public:
  using ErrorBase::ErrorBase;
};

// A request that found no answer before its deadline.
class MqttNoAnswerError final : public ostrel::ErrorBase {
 public:
  using ErrorBase::ErrorBase;
};

// A request that found no connection before its deadline ("mqtt <op>: not connected").
class MqttNotConnectedError final : public ostrel::ErrorBase {
 public:
  using ErrorBase::ErrorBase;
};

// A publication its link took along when it went: handed over and dropped by the client,
// written or not, or not handed over at all because the link it was meant for had gone. It is
// never sent on a later link.
class MqttLinkLostError final : public ostrel::ErrorBase {
 public:
  MqttLinkLostError(std::string text, std::uint64_t link, bool handed)
      : ErrorBase(std::move(text)), link_(link), handed_(handed) {}
  // The link it was handed to, or meant for.
  std::uint64_t Link() const { return link_; }
  // Whether the client had taken it (it may have reached the broker).
  bool Handed() const { return handed_; }

 private:
  std::uint64_t link_;
  bool handed_;
};

struct MqttTopicQos {
  std::string topic;
  std::uint8_t qos = 0;
};

// A publication handed to the client, until the broker has acknowledged it.
struct MqttPublication;
using MqttPublicationRef = std::shared_ptr<MqttPublication>;

class MqttConn {
 public:
  // Makes the client and starts dialing; fails only for a configuration the client refuses.
  static ostrel::Result<std::shared_ptr<MqttConn>> Make(MqttConnConfig cfg,
                                                        MqttConnHandlers handlers);
  MqttConn(const MqttConn&) = delete;
  MqttConn& operator=(const MqttConn&) = delete;
  // Stops dialing and drops the client; no handler runs afterwards.
  ~MqttConn();

  // Each request waits for the connection while it is down and fails once its deadline
  // has passed; a reason code of 0x80 or above in the broker's answer is a failure.
  // Subscribes the filters in one request (retain handling 0, no-local and
  // retain-as-published off).
  ostrel::Error Subscribe(std::span<const MqttTopicQos> filters, ostrel::Duration deadline);
  ostrel::Error Unsubscribe(std::span<const std::string> filters, ostrel::Duration deadline);
  // Succeeds once the broker has acknowledged as the QoS requires. An expiry of 0 sends no
  // message expiry property.
  ostrel::Error Publish(std::string_view topic, std::uint8_t qos, std::uint32_t expiry,
                        std::span<const std::uint8_t> payload, ostrel::Duration deadline);
  // The two halves of Publish, so that many publications can be under way at once: hands
  // one to the client (waiting at most until `until` for a link, one numbered above
  // `after_link`; with `on_link`, only to that link, failing at once when it is not up), then
  // waits for the broker's acknowledgement at most until `until`. A publication that its link
  // took along fails with a MqttLinkLostError, whatever the deadline. Each link has a client
  // of its own, dropped with the link: what one link was handed never goes out on another.
  ostrel::Result<MqttPublicationRef> StartPublish(std::string_view topic, std::uint8_t qos,
                                                  std::uint32_t expiry,
                                                  std::span<const std::uint8_t> payload,
                                                  std::chrono::steady_clock::time_point until,
                                                  std::uint64_t after_link = 0,
                                                  std::uint64_t on_link = 0);
  ostrel::Error AwaitPublish(const MqttPublication& pub,
                             std::chrono::steady_clock::time_point until);
  // The link a publication was handed to, and the link up now (0 while down): links are
  // numbered from 1 as they come up.
  static std::uint64_t LinkOf(const MqttPublication& pub);
  std::uint64_t Link() const;
  // Stops dialing and ends the connection; no handler runs once it returns.
  ostrel::Error Disconnect(ostrel::Duration deadline);
  bool Connected() const;
  // Whether the caller runs a handler of some connection, on a thread of the client library
  // (which would have to answer any request it waited for).
  static bool InHandler();
  // Publications the broker takes unanswered at once (its receive maximum; 65535 when it
  // names none). The client holds back any beyond it until its next timer tick, about a
  // second, not until an answer makes room: a publisher keeps within it.
  std::size_t ReceiveMaximum() const;

 private:
  struct Impl;
  explicit MqttConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace sp::mqttv5
