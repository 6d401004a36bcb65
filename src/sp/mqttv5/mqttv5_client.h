// MqttV5Client: the shared stream connection object "sp.mqttv5client" / "sp.mqtt". It keeps
// one connection to an MQTT v5 broker, subscribes there the filters its local sessions name,
// publishes what its publishers hand it and routes received messages to its sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "sp/sputils/conn_contract.h"

namespace sp::mqttv5 {

// The publish option that ConvertArgs makes from a publisher's "qos" and "msgexp".
struct PubArgOption final : ostrel::Object {
  std::uint8_t qos = 0;
  std::optional<std::uint32_t> expiry;
};

// Periods and deadlines; tests shorten them.
struct MqttV5Options {
  // A worker that received no command for this long looks the whole table over; waited
  // on `clock`.
  ostrel::Duration idle = 10 * ostrel::kSecond;
  ostrel::Clock* clock = &ostrel::SystemClock();
  ostrel::Duration sub_deadline = 1 * ostrel::kSecond;  // subscribe and unsubscribe requests
  // A block queued by Pub that finds no link within this fails; one handed over waits for
  // its answer while its link lives, looked at again every this long. PubMqtt returns
  // within this from its call.
  ostrel::Duration pub_deadline = 2 * ostrel::kSecond;
  // Publications queued at most; past it Pub refuses the block (-1) and counts it.
  std::size_t pub_queue = 1024;
  ostrel::Duration disconnect_deadline = 5 * ostrel::kSecond;
  // How long queuing a command waits for room before the command is dropped.
  ostrel::Duration push_wait = 100 * ostrel::kMillisecond;
  // Dial delays (see MqttConnConfig).
  ostrel::Duration retry_min = 1 * ostrel::kSecond;
  ostrel::Duration retry_max = 1 * ostrel::kSecond;
};

class MqttV5Client final : public ostrel::Object,
                           public ostrel::subpub::ISubA,
                           public ostrel::subpub::IPub,
                           public ostrel::Closer,
                           public ostrel::CheckEngineStarter,
                           public ostrel::StatuGetter,
                           public sputils::ArgsConverter {
 public:
  // Built from a connection key ("connstr=..&user=..&pass=..&clientid=.."); not started.
  explicit MqttV5Client(std::string_view key, MqttV5Options opts = {});
  ~MqttV5Client() override;
  MqttV5Client(const MqttV5Client&) = delete;
  MqttV5Client& operator=(const MqttV5Client&) = delete;

  // Starts once: makes the connection (a failure is reported on "evt/notify" as [4, err]
  // and returned, the object still counts as started), starts the worker, then [5].
  ostrel::Error CheckStart() override;
  // Disconnects (5 s at most) and stops the worker; never fails.
  ostrel::Error Close() override;

  // Subscribes locally; the first session of a filter that is no "evt/" topic has the
  // filter subscribed at the broker (QoS 1) by the worker.
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  // Unsubscribes locally; when the last session left, the worker unsubscribes the broker.
  // Always true.
  bool Unsub(std::string_view id, std::string_view topic) override;
  // Queues the first value (bytes or text) for the topic with QoS and expiry from a
  // trailing PubArgOption, else from a settings text "qos=..&exp=.." as second value, else
  // QoS 1 without expiry; never waits for the broker. 1 once queued, -1 when the block
  // cannot be (no value of data, not started, queue full). `max` is not used. A block
  // queued while the link is down waits for the next within its deadline. A block that
  // fails later, or that a full queue refuses, is counted on the status and logged.
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override;
  // "<address>,<last status>,ex:<router status>", the address's password shown as "****";
  // once a publication failed or was refused, followed by ",pub-refused:<n>,pub-timeout:<n>,
  // pub-error:<n>": those the broker refused, those of a PubMqtt caller that gave up before
  // they were handed over, and the rest but ",pub-down:<n>" (lost with the link) and
  // ",pub-full:<n>" (refused by a full queue), each of these two shown once not 0.
  std::string GetStatus(const ostrel::Args& args) override;
  // A PubArgOption from "msgexp" and "qos", or null when neither is set.
  ostrel::Value ConvertArgs(int kind, const ostrel::StrMap& conf) override;

  // One publication: (1, none) once the broker has taken it, or -1 and why not (refused by
  // the broker with its reason code, not answered or not connected within the deadline
  // from the call, queue full). The
  // connection's publisher raises [9, length, bytes, topic] on "evt/notifyext" for it as
  // for any, also when the broker takes it after the caller gave up. Called from the
  // connection's own events or handlers, which cannot wait for an answer, it returns once
  // the block is queued, as Pub does.
  ostrel::Result<int> PubMqtt(std::string_view topic, std::uint8_t qos, std::uint32_t expiry,
                              const ostrel::Bytes& payload);
  // Publications refused because the queue was full.
  std::uint64_t PubDropped() const;
  // Publications queued that were lost later (refused, lost with the link, closed).
  std::uint64_t PubFailed() const;
  // Waits until the worker has ended (returns at once when it never started).
  void WaitDone();
  // Entries in the subscription table.
  int TopicL() const;
  // Times the connection came up.
  int ConnectN() const;

 private:
  class State;
  std::shared_ptr<State> st_;
};

// Registers "sp.mqttv5client" and "sp.mqtt" with the factory; once per process.
void Register();

}  // namespace sp::mqttv5
