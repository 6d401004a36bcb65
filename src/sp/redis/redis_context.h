// One synchronous Redis connection, as the pool and the subscription stream use it: the client
// library dials it and parses its replies; we write it (never raising SIGPIPE) and read it,
// judging every reply against the connection's bound as its bytes arrive.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/error.h"
#include "sp/redis/redis_client.h"

struct redisReply;

namespace sp::redis::detail {

class Conn;
struct ConnFree {
  void operator()(Conn* c) const;
};
using ConnPtr = std::unique_ptr<Conn, ConnFree>;

struct ReplyFree {
  void operator()(redisReply* r) const;
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Connects within the time-out, sets it as the answer time-out, turns TCP keep-alive on
// and authenticates when a user or password is given.
ostrel::Result<ConnPtr> Dial(const RedisOptions& opts);
// Sends one command and reads its answer; an error answer is an error.
ostrel::Result<RedisReply> Command(Conn* c, std::span<const std::string_view> args);
// PUBLISH of each message, all sent before the answers are read; a failed connection fails
// every message not answered yet.
std::vector<ostrel::Result<std::int64_t>> PublishAll(Conn* c, std::span<const RedisMessage> msgs);

// The steps of those, for a reader of its own (the subscription stream). Each error fails
// the connection for good.
// Queues one command for Flush.
void Append(Conn* c, std::span<const std::string_view> args);
// Sends what is queued, waiting for the socket at most the write time-out.
ostrel::Error Flush(Conn* c);
// Takes what has arrived, waiting at most the read time-out for a first byte: an error when
// the server closed the connection, nothing came in time, or the reply under way is over the
// bound (logged with the server's address).
ostrel::Error Receive(Conn* c);
// The next whole reply received, null while none is; an error for bytes that are no reply.
ostrel::Result<ReplyPtr> NextReply(Conn* c);

// Whether the connection failed and must not be used again.
bool Broken(const Conn* c);
// Whether an idle connection was closed by the server meanwhile (a restart, a time-out of
// idle clients): it has something to read although no command is waiting for an answer.
bool Stale(const Conn* c);
// The connection's file descriptor.
int Fd(const Conn* c);

}  // namespace sp::redis::detail
