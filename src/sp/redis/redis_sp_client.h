// RedisSpClient: the shared stream connection object "sp.redis". It publishes with PUBLISH,
// subscribes its sessions' topics as Redis patterns on one subscription stream, routes each
// message to its sessions under the channel's name and pings the server for its status.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "sp/redis/redis_client.h"
#include "sp/sputils/conn_contract.h"

namespace sp::redis {

// Periods and deadlines; tests shorten them.
struct RedisSpOptions {
  // The client's time-outs, pool and redials; its address and credentials come from the key.
  RedisOptions client;
  // The ping thread pings first_ping after the start, then every ping_every, looking each
  // ping_check; all waited on `clock`.
  ostrel::Clock* clock = &ostrel::SystemClock();
  ostrel::Duration first_ping = 100 * ostrel::kMillisecond;
  ostrel::Duration ping_every = 60 * ostrel::kSecond;
  ostrel::Duration ping_check = 500 * ostrel::kMillisecond;
};

class RedisSpClient final : public ostrel::Object,
                            public ostrel::subpub::ISubA,
                            public ostrel::subpub::IPub,
                            public ostrel::Closer,
                            public ostrel::CheckEngineStarter,
                            public ostrel::StatuGetter,
                            public sputils::ArgsConverter {
 public:
  // Built from a connection key ("connstr=..&user=..&pass=..&clientid=.."); not started.
  explicit RedisSpClient(std::string_view key, RedisSpOptions opts = {});
  ~RedisSpClient() override;
  RedisSpClient(const RedisSpClient&) = delete;
  RedisSpClient& operator=(const RedisSpClient&) = delete;

  // Starts once: makes the client, starts the receive thread (which subscribes every
  // pattern held), raises [5] and starts the ping thread. Never fails.
  ostrel::Error CheckStart() override;
  // Closes the client, which ends the receive thread; the ping thread ends at once too.
  ostrel::Error Close() override;

  // Subscribes locally; the first session of a topic that is no "evt/" topic has the topic
  // subscribed as a Redis pattern (also when it comes before the start).
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  // Unsubscribes locally; when the last session left, the pattern ends. Always true.
  bool Unsub(std::string_view id, std::string_view topic) override;
  // PUBLISH of the first value (bytes or text): the number of receiving clients, or -1
  // (with [7, "pub:<topic>, err:<why>"] on "evt/notify" when there is no client or the
  // command failed). `max` is not used.
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override;
  // "<address>,<last status>,ex:<router status>", passwords shown as "****".
  std::string GetStatus(const ostrel::Args& args) override;
  // The connection has no publish option: null.
  ostrel::Value ConvertArgs(int kind, const ostrel::StrMap& conf) override;

  // PING through the client; "invalid object" before the start and after Close.
  ostrel::Error Ping();
  // Waits until the receive thread has ended (returns at once when it never started).
  void WaitDone();

 private:
  class State;
  std::shared_ptr<State> st_;
};

// Registers "sp.redis" with the factory; once per process.
void Register();

}  // namespace sp::redis
