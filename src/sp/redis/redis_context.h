// One synchronous Redis connection of the client library, as the pool and the subscription
// stream use it: dial with authentication, run a command, turn replies into our own type.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/error.h"
#include "sp/redis/redis_client.h"

struct redisContext;

namespace sp::redis::detail {

struct ContextFree {
  void operator()(redisContext* c) const;
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// Connects within the time-out, sets it as the answer time-out, turns TCP keep-alive on
// and authenticates when a user or password is given.
ostrel::Result<ContextPtr> Dial(const RedisOptions& opts);
// Sends one command and reads its answer; an error answer is an error.
ostrel::Result<RedisReply> Command(redisContext* c, std::span<const std::string_view> args);
// PUBLISH of each message, all appended before the answers are read; a failed connection
// fails every message not answered yet.
std::vector<ostrel::Result<std::int64_t>> PublishAll(redisContext* c,
                                                     std::span<const RedisMessage> msgs);
// Whether the connection failed and must not be used again.
bool Broken(const redisContext* c);
// Whether an idle connection was closed by the server meanwhile (a restart, a time-out of
// idle clients): it has something to read although no command is waiting for an answer.
bool Stale(const redisContext* c);
// The connection's file descriptor.
int Fd(const redisContext* c);

}  // namespace sp::redis::detail
