// Dialing, authenticating and running commands on one synchronous Redis connection, and
// turning the client library's replies and errors into ours.
#include "sp/redis/redis_context.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/numconv.h"

namespace sp::redis::detail {
namespace {

constexpr int kRedisDefaultPort = 6379;

timeval ToTimeval(ostrel::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The connection's error; a time-out reads as one rather than as the socket's errno text.
std::string ContextErrText(const redisContext* c) {
  if (c->err == REDIS_ERR_IO && std::string_view(c->errstr) == std::strerror(EAGAIN))
    return "i/o timeout";
  return c->errstr;
}

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind =
          r->type == REDIS_REPLY_STRING ? RedisReply::Kind::kString : RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

void ContextFree::operator()(redisContext* c) const {
  redisFree(c);
}

bool Broken(const redisContext* c) {
  return c->err != 0;
}

bool Stale(const redisContext* c) {
  pollfd p{c->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

int Fd(const redisContext* c) {
  return c->fd;
}

ostrel::Result<ContextPtr> Dial(const RedisOptions& opts) {
  if (opts.addr.empty()) return {nullptr, ostrel::NewError("redis: no server address")};
  std::string host = opts.addr;
  int port = kRedisDefaultPort;
  if (const std::size_t colon = opts.addr.rfind(':'); colon != std::string::npos) {
    host = opts.addr.substr(0, colon);
    port = static_cast<int>(ostrel::StrToIntDef(opts.addr.substr(colon + 1), -1));
    if (port <= 0 || port > 65535)
      return {nullptr, ostrel::NewError(ostrel::Sprintf("redis: bad address %q", opts.addr))};
  }
  ContextPtr c(redisConnectWithTimeout(host.c_str(), port, ToTimeval(opts.timeout)));
  if (!c) return {nullptr, ostrel::NewError("redis: cannot allocate a connection")};
  if (c->err != 0) {
    return {nullptr, ostrel::NewError(
                         ostrel::Sprintf("redis dial %s: %s", opts.addr, ContextErrText(c.get())))};
  }
  const ostrel::Duration read =
      opts.read_timeout > ostrel::Duration{0} ? opts.read_timeout : opts.timeout;
  const ostrel::Duration write =
      opts.write_timeout > ostrel::Duration{0} ? opts.write_timeout : read;
  // Sets both directions; the write time-out is set apart when it differs.
  redisSetTimeout(c.get(), ToTimeval(read));
  if (write != read) {
    const timeval wtv = ToTimeval(write);
    ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));
  }
  redisEnableKeepAlive(c.get());
  if (!opts.user.empty() || !opts.pass.empty()) {
    std::vector<std::string_view> auth{"AUTH"};
    if (!opts.user.empty()) auth.push_back(opts.user);
    auth.push_back(opts.pass);
    auto [reply, err] = Command(c.get(), auth);
    if (err) return {nullptr, err};
  }
  return {std::move(c), nullptr};
}

ostrel::Result<RedisReply> Command(redisContext* c, std::span<const std::string_view> args) {
  // Commands of a few arguments, PUBLISH among them, need no allocation for the lists.
  constexpr std::size_t kInline = 8;
  std::array<const char*, kInline> argv_inline;
  std::array<std::size_t, kInline> len_inline;
  std::vector<const char*> argv_heap;
  std::vector<std::size_t> len_heap;
  const char** argv = argv_inline.data();
  std::size_t* lens = len_inline.data();
  if (args.size() > kInline) {
    argv_heap.resize(args.size());
    len_heap.resize(args.size());
    argv = argv_heap.data();
    lens = len_heap.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  auto* raw =
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv, lens));
  if (raw == nullptr) return {{}, ostrel::NewError("redis: " + ContextErrText(c))};
  std::unique_ptr<redisReply, void (*)(void*)> reply(raw, freeReplyObject);
  if (reply->type == REDIS_REPLY_ERROR)
    return {{}, std::make_shared<const RedisReplyError>(std::string(reply->str, reply->len))};
  return {Convert(reply.get()), nullptr};
}

std::vector<ostrel::Result<std::int64_t>> PublishAll(redisContext* c,
                                                     std::span<const RedisMessage> msgs) {
  std::vector<ostrel::Result<std::int64_t>> out;
  out.reserve(msgs.size());
  for (const RedisMessage& m : msgs) {
    const char* argv[] = {"PUBLISH", m.channel.data(),
                          reinterpret_cast<const char*>(m.payload.data())};
    const std::size_t lens[] = {7, m.channel.size(), m.payload.size()};
    redisAppendCommandArgv(c, 3, argv, lens);
  }
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
      const ostrel::Error err = ostrel::NewError("redis: " + ContextErrText(c));
      out.resize(msgs.size(), {0, err});
      return out;
    }
    std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                       freeReplyObject);
    if (reply->type == REDIS_REPLY_ERROR) {
      out.push_back(
          {0, std::make_shared<const RedisReplyError>(std::string(reply->str, reply->len))});
    } else if (reply->type != REDIS_REPLY_INTEGER) {
      out.push_back({0, ostrel::NewError("redis: PUBLISH answered without a count")});
    } else {
      out.push_back({reply->integer, nullptr});
    }
  }
  return out;
}

}  // namespace sp::redis::detail
