// Dialing, authenticating, writing commands and reading replies on one synchronous Redis
// connection, and turning the client library's replies and errors into ours.
#include "sp/redis/redis_context.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "goutils/dnet/silent_path.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "sp/redis/reply_bound.h"

namespace sp::redis::detail {

// The client library's context (dialed, and the parser of replies) with what we add: the
// commands waiting to be written, the bound of replies and why the connection failed.
class Conn {
 public:
  Conn(redisContext* ctx, std::string addr, std::size_t max_reply)
      : ctx(ctx), addr(std::move(addr)), bound(max_reply) {}
  ~Conn() { redisFree(ctx); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Fails the connection for good; the error to return.
  ostrel::Error Fail(std::string why) {
    failed = std::move(why);
    return Failure();
  }
  ostrel::Error Failure() const { return ostrel::NewError(failed); }

  redisContext* const ctx;
  const std::string addr;
  ReplyBound bound;
  std::string out;     // commands queued, not written yet
  std::string failed;  // empty while the connection is usable
};

namespace {

constexpr int kRedisDefaultPort = 6379;
// What one read takes at most, as the client library's own reads did.
constexpr std::size_t kReadChunk = 16 * 1024;
// A write buffer above this is given back once written, so an idle pooled connection does
// not keep the room a large publication needed.
constexpr std::size_t kKeptWriteBuffer = 64 * 1024;

timeval ToTimeval(ostrel::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// A failed socket call: a time-out of the blocking socket reads as one.
std::string SocketErrText(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return "redis: i/o timeout";
  return std::string("redis: ") + std::strerror(err);
}

// The dial's error; a time-out reads as one rather than as the socket's errno text.
std::string ContextErrText(const redisContext* c) {
  if (c->err == REDIS_ERR_IO && std::string_view(c->errstr) == std::strerror(EAGAIN))
    return "i/o timeout";
  return c->errstr;
}

void AppendCount(std::string& out, char type, std::size_t n) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out += type;
  out.append(digits.data(), end);
  out += "\r\n";
}

// Reads until a whole reply is there.
ostrel::Result<ReplyPtr> ReadReply(Conn* c) {
  for (;;) {
    auto [reply, err] = NextReply(c);
    if (err || reply) return {std::move(reply), err};
    if (ostrel::Error rerr = Receive(c)) return {nullptr, rerr};
  }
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

void ConnFree::operator()(Conn* c) const {
  delete c;
}

void ReplyFree::operator()(redisReply* r) const {
  freeReplyObject(r);
}

bool Broken(const Conn* c) {
  return !c->failed.empty();
}

bool Stale(const Conn* c) {
  pollfd p{c->ctx->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

int Fd(const Conn* c) {
  return c->ctx->fd;
}

ostrel::Result<ConnPtr> Dial(const RedisOptions& opts) {
  if (opts.addr.empty()) return {nullptr, ostrel::NewError("redis: no server address")};
  std::string host = opts.addr;
  int port = kRedisDefaultPort;
  if (const std::size_t colon = opts.addr.rfind(':'); colon != std::string::npos) {
    host = opts.addr.substr(0, colon);
    port = static_cast<int>(ostrel::StrToIntDef(opts.addr.substr(colon + 1), -1));
    if (port <= 0 || port > 65535)
      return {nullptr, ostrel::NewError(ostrel::Sprintf("redis: bad address %q", opts.addr))};
  }
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, ToTimeval(opts.timeout));
  if (ctx == nullptr) return {nullptr, ostrel::NewError("redis: cannot allocate a connection")};
  ConnPtr c(new Conn(ctx, opts.addr, opts.max_reply_bytes));
  if (ctx->err != 0) {
    return {nullptr,
            ostrel::NewError(ostrel::Sprintf("redis dial %s: %s", opts.addr, ContextErrText(ctx)))};
  }
  const ostrel::Duration read =
      opts.read_timeout > ostrel::Duration{0} ? opts.read_timeout : opts.timeout;
  const ostrel::Duration write =
      opts.write_timeout > ostrel::Duration{0} ? opts.write_timeout : read;
  // Sets both directions; the write time-out is set apart when it differs.
  redisSetTimeout(ctx, ToTimeval(read));
  if (write != read) {
    const timeval wtv = ToTimeval(write);
    ::setsockopt(ctx->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));
  }
  // An option refused keeps the system's default: a silent path is found later, never wrongly.
  (void)goutils::dnet::GuardSilentPath(ctx->fd);
  if (!opts.user.empty() || !opts.pass.empty()) {
    std::vector<std::string_view> auth{"AUTH"};
    if (!opts.user.empty()) auth.push_back(opts.user);
    auth.push_back(opts.pass);
    auto [reply, err] = Command(c.get(), auth);
    if (err) return {nullptr, err};
  }
  return {std::move(c), nullptr};
}

void Append(Conn* c, std::span<const std::string_view> args) {
  AppendCount(c->out, '*', args.size());
  for (const std::string_view a : args) {
    AppendCount(c->out, '$', a.size());
    c->out += a;
    c->out += "\r\n";
  }
}

ostrel::Error Flush(Conn* c) {
  if (Broken(c)) return c->Failure();
  std::size_t sent = 0;
  while (sent < c->out.size()) {
    // A server that went away must cost this connection only, not the process.
    const ssize_t n = ::send(c->ctx->fd, c->out.data() + sent, c->out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return c->Fail(SocketErrText(errno));
    sent += static_cast<std::size_t>(n);
  }
  if (c->out.capacity() > kKeptWriteBuffer) {
    std::string().swap(c->out);
  } else {
    c->out.clear();
  }
  return nullptr;
}

ostrel::Error Receive(Conn* c) {
  if (Broken(c)) return c->Failure();
  std::array<char, kReadChunk> buf;
  ssize_t n;
  do {
    n = ::recv(c->ctx->fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return c->Fail("redis: Server closed the connection");
  if (n < 0) return c->Fail(SocketErrText(errno));
  const std::string_view got(buf.data(), static_cast<std::size_t>(n));
  if (ostrel::Error err = c->bound.Feed(got)) {
    goutils::utils::GlobalLogger().WarnTypef("redis", "[%s]connection closed: %s", c->addr,
                                             err->Error());
    return c->Fail(err->Error());
  }
  if (redisReaderFeed(c->ctx->reader, got.data(), got.size()) != REDIS_OK)
    return c->Fail(std::string("redis: ") + c->ctx->reader->errstr);
  return nullptr;
}

ostrel::Result<ReplyPtr> NextReply(Conn* c) {
  if (Broken(c)) return {nullptr, c->Failure()};
  void* raw = nullptr;
  if (redisReaderGetReply(c->ctx->reader, &raw) != REDIS_OK)
    return {nullptr, c->Fail(std::string("redis: ") + c->ctx->reader->errstr)};
  return {ReplyPtr(static_cast<redisReply*>(raw)), nullptr};
}

ostrel::Result<RedisReply> Command(Conn* c, std::span<const std::string_view> args) {
  Append(c, args);
  if (ostrel::Error err = Flush(c)) return {{}, err};
  auto [reply, err] = ReadReply(c);
  if (err) return {{}, err};
  if (reply->type == REDIS_REPLY_ERROR)
    return {{}, std::make_shared<const RedisReplyError>(std::string(reply->str, reply->len))};
  return {Convert(reply.get()), nullptr};
}

std::vector<ostrel::Result<std::int64_t>> PublishAll(Conn* c, std::span<const RedisMessage> msgs) {
  std::vector<ostrel::Result<std::int64_t>> out;
  out.reserve(msgs.size());
  for (const RedisMessage& m : msgs) {
    const std::string_view args[] = {
        "PUBLISH", m.channel,
        std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size())};
    Append(c, args);
  }
  ostrel::Error err = Flush(c);
  for (std::size_t i = 0; i < msgs.size() && !err; ++i) {
    auto [reply, rerr] = ReadReply(c);
    err = rerr;
    if (err) break;
    if (reply->type == REDIS_REPLY_ERROR) {
      out.push_back(
          {0, std::make_shared<const RedisReplyError>(std::string(reply->str, reply->len))});
    } else if (reply->type != REDIS_REPLY_INTEGER) {
      out.push_back({0, ostrel::NewError("redis: PUBLISH answered without a count")});
    } else {
      out.push_back({reply->integer, nullptr});
    }
  }
  out.resize(msgs.size(), {0, err});
  return out;
}

}  // namespace sp::redis::detail
