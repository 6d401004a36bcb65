// The Redis client of the stream connection and of the Redis plug-ins: a small pool of
// synchronous connections for commands (PUBLISH, PING or any other) and a subscription
// stream of patterns and channels that one thread of the caller's reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace sp::redis {

struct RedisOptions {
  // "host:port"; port 6379 when it has none.
  std::string addr;
  // Connections authenticate with "AUTH user pass" (an ACL user), or "AUTH pass" when only a
  // password is given, or not at all.
  std::string user, pass;
  // Connecting, and waiting for each answer. A connection whose command timed out is
  // dropped, not reused.
  ostrel::Duration timeout = 1 * ostrel::kSecond;
  // Waiting for an answer, and for a command to be taken by the socket, when they differ
  // from `timeout` (zero: `timeout`; a zero write time-out follows the read time-out).
  ostrel::Duration read_timeout{0};
  ostrel::Duration write_timeout{0};
  // Connections a pool keeps open at most; a command waits up to `timeout` for a free one.
  int pool_size = 8;
  // Redials of the subscription stream: retry_min after the first failure, twice as long
  // after each further one, up to retry_max, so a server that comes back is found again
  // within about a second.
  ostrel::Duration retry_min = 100 * ostrel::kMillisecond;
  ostrel::Duration retry_max = 1 * ostrel::kSecond;
  // The largest reply any connection takes, a message of the subscription stream included,
  // each element counted with ReplyBound::kElementCost beside its bytes. A reply that
  // declares more ("$N", "*N") or brings more closes its connection before the rest is read.
  std::size_t max_reply_bytes = 64 << 20;
};

// One answer of the server. Error answers come back as errors, not replies.
struct RedisReply {
  enum class Kind : std::uint8_t { kNil, kInteger, kString, kStatus, kArray };
  Kind kind = Kind::kNil;
  std::int64_t integer = 0;
  std::string str;
  std::vector<RedisReply> elements;
};

// An error answer of the server (its text as the server wrote it), as opposed to a failed
// connection or a time-out.
class RedisReplyError final : public ostrel::ErrorBase {
 public:
  using ErrorBase::ErrorBase;
};
inline bool IsReplyError(const ostrel::Error& err) {
  return dynamic_cast<const RedisReplyError*>(err.get()) != nullptr;
}

// One message for PublishBatch; the views must stay valid for the call.
struct RedisMessage {
  std::string_view channel;
  std::span<const std::uint8_t> payload;
};

struct RedisPoolStats {
  int open = 0;            // connections open, in use or idle
  int idle = 0;            // of which idle
  std::int64_t dials = 0;  // connections made so far
};

// Commands over a pool of connections made on demand. Safe for use by many threads.
class RedisPool {
 public:
  explicit RedisPool(RedisOptions opts);
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // One command, every argument sent as it is (binary-safe): the reply, or an error for a
  // failed connection, a time-out or an error answer (its text).
  ostrel::Result<RedisReply> Do(std::span<const std::string_view> args);
  // PUBLISH: the number of clients that received the message.
  ostrel::Result<std::int64_t> Publish(std::string_view channel,
                                       std::span<const std::uint8_t> payload);
  // PUBLISH of each message, all sent on one connection before the first answer is read:
  // for each, the number of clients that received it or why not.
  std::vector<ostrel::Result<std::int64_t>> PublishBatch(std::span<const RedisMessage> msgs);
  ostrel::Error Ping();
  RedisPoolStats Stats() const;
  const RedisOptions& Options() const;
  // Closes the idle connections and refuses later commands; commands running finish.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One subscription connection for patterns (PSUBSCRIBE) and channels (SUBSCRIBE), owned by
// the thread that calls Run.
class RedisPatternStream {
 public:
  // (channel, pattern, payload); the pattern is empty for a message of a subscribed
  // channel. The payload shares the received reply's storage.
  using MessageFunc = std::function<void(std::string_view channel, std::string_view pattern,
                                         const ostrel::Bytes& payload)>;

  explicit RedisPatternStream(RedisOptions opts);
  ~RedisPatternStream();
  RedisPatternStream(const RedisPatternStream&) = delete;
  RedisPatternStream& operator=(const RedisPatternStream&) = delete;

  // Add or end a pattern; the reading thread sends them between reads. Every pattern held
  // is subscribed again on each new connection.
  void PSubscribe(std::string_view pattern);
  void PUnsubscribe(std::string_view pattern);
  // The same for channels.
  void Subscribe(std::string_view channel);
  void Unsubscribe(std::string_view channel);
  // Waits at most `timeout` until the server has confirmed the channel (or pattern) on the
  // current connection: null once it has, else why not (the connection's last failure or
  // error answer, else "redis: i/o timeout").
  ostrel::Error WaitSubscribed(std::string_view name, bool pattern, ostrel::Duration timeout);
  // The channels, then the patterns, asked for; each in byte order.
  std::vector<std::string> Names() const;
  // (true, "") each time a connection is up and authenticated; (false, why) each time a dial
  // fails or a connection is lost.
  using StateFunc = std::function<void(bool up, const std::string& why)>;

  // Connects (again after any failure), authenticates, subscribes and hands every message
  // to fn in arrival order, on the calling thread, until Close. A message whose fn throws
  // is handed to the panic recorder and the reading goes on.
  void Run(const MessageFunc& fn, const StateFunc& state = nullptr);
  // Ends Run, now or as soon as it starts; for good.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Joins a thread of the Redis objects that has been told to stop; called on that very
// thread (an object closed from its own delivery), a background job joins it once it has
// returned.
void JoinStopped(std::jthread t);

}  // namespace sp::redis
