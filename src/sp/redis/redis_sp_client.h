// RedisSpClient: the shared stream connection object "sp.redis". It publishes with PUBLISH,
// subscribes its sessions' topics as Redis patterns on one subscription stream, routes each
// message to its sessions under the channel's name and pings the server for its status.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // The publisher pings first_ping after the start, then every ping_every while the server
  // answers and every ping_while_down while it does not, all waited on `clock`, between
  // publications.
  ostrel::Clock* clock = &ostrel::SystemClock();
  ostrel::Duration first_ping = 100 * ostrel::kMillisecond;
  ostrel::Duration ping_every = 60 * ostrel::kSecond;
  ostrel::Duration ping_while_down = 1 * ostrel::kSecond;
  // Publications queued at most; past it Pub refuses the block (-1) and counts it.
  std::size_t pub_queue = 1024;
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
  // pattern held), raises [5] and starts the publisher, which also pings. Never fails.
  ostrel::Error CheckStart() override;
  // Closes the client, which ends the receive thread; the publisher ends at once too.
  ostrel::Error Close() override;

  // Subscribes locally; the first session of a topic that is no "evt/" topic has the topic
  // subscribed as a Redis pattern (also when it comes before the start).
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  // Unsubscribes locally; when the last session left, the pattern ends. Always true.
  bool Unsub(std::string_view id, std::string_view topic) override;
  // Queues the first value (bytes or text) for PUBLISH on the topic and returns at once: 1
  // once queued, -1 when it cannot be (no value of data; no client, with
  // [7, "pub:<topic>, err:redis is nil"] on "evt/notify"; a server not answering, with
  // [7, "pub:<topic>, err:redis: not connected"]; a full queue), each counted. The
  // publisher raises [9, length, bytes, topic] on "evt/notifyext" for each block the server
  // took and [7, "pub:<topic>, err:<why>"] for each that failed. `max` is not used.
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override;
  // "<address>,<last status>,ex:<router status>", passwords shown as "****"; once a block
  // was lost, followed by ",pub-refused:<n>,pub-down:<n>" (refused by the server, lost with
  // it: refused while it was known down or failed on the way) and ",pub-full:<n>" (refused by
  // a full queue) once not 0. Each loss is logged as a warning (type "redis")
  // "[<address>]发布失败:<error>": the first at once, then at most one line in 10 s while
  // blocks keep being lost (" (<n> lost so far)"), and once the server answers again, with
  // the count of them all.
  std::string GetStatus(const ostrel::Args& args) override;
  // The connection has no publish option: null.
  ostrel::Value ConvertArgs(int kind, const ostrel::StrMap& conf) override;

  // PING through the client; "invalid object" before the start and after Close.
  ostrel::Error Ping();
  // Waits until the receive thread has ended (returns at once when it never started).
  void WaitDone();
  // Publications refused because the queue was full.
  std::uint64_t PubDropped() const;
  // Publications lost otherwise: refused by the server, or lost with it.
  std::uint64_t PubFailed() const;

 private:
  class State;
  std::shared_ptr<State> st_;
};

// Registers "sp.redis" with the factory; once per process.
void Register();

}  // namespace sp::redis
