// RedisPatternStream: one subscription connection, read by the thread in Run. Between reads
// that thread brings the server's patterns in line with the ones asked for, and after every
// reconnection it authenticates and subscribes them all again.
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/panic_record.h"
#include "ostrel/thread_annotations.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/redis_context.h"

namespace sp::redis {
namespace {

using ReplyRef = std::shared_ptr<redisReply>;

std::string_view ReplyText(const redisReply* r) {
  return std::string_view(r->str, r->len);
}

// Appends one command naming every pattern.
void AppendPatterns(redisContext* c, std::string_view command,
                    const std::vector<std::string>& patterns) {
  std::vector<const char*> argv{command.data()};
  std::vector<std::size_t> lens{command.size()};
  for (const std::string& p : patterns) {
    argv.push_back(p.data());
    lens.push_back(p.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

}  // namespace

struct RedisPatternStream::Impl {
  explicit Impl(RedisOptions o)
      : opts(std::move(o)), wakefd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Impl() { ::close(wakefd); }

  void Wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the reader.
    (void)!::write(wakefd, &one, sizeof(one));
  }
  void DrainWake() {
    std::uint64_t n;
    (void)!::read(wakefd, &n, sizeof(n));
  }
  // Waits for a wake-up or the delay; false once closed.
  bool Pause(ostrel::Duration delay) {
    pollfd p{wakefd, POLLIN, 0};
    ::poll(&p, 1,
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    DrainWake();
    return !closed.load();
  }

  // Sends the PSUBSCRIBE and PUNSUBSCRIBE that bring the server in line; an error when the
  // connection failed.
  ostrel::Error Sync();
  void Dispatch(redisReply* raw, const MessageFunc& fn);

  const RedisOptions opts;
  const int wakefd;
  std::atomic<bool> closed{false};

  ostrel::Mutex mu;
  std::set<std::string, std::less<>> wanted PEX_GUARDED_BY(mu);
  bool dirty PEX_GUARDED_BY(mu) = false;

  // Owned by the thread in Run.
  detail::ContextPtr ctx;
  std::set<std::string, std::less<>> sent;
};

ostrel::Error RedisPatternStream::Impl::Sync() {
  std::vector<std::string> add, del;
  {
    ostrel::MutexLock lock(mu);
    if (!dirty) return nullptr;
    dirty = false;
    for (const std::string& p : wanted)
      if (!sent.contains(p)) add.push_back(p);
    for (const std::string& p : sent)
      if (!wanted.contains(p)) del.push_back(p);
  }
  if (!add.empty()) AppendPatterns(ctx.get(), "PSUBSCRIBE", add);
  if (!del.empty()) AppendPatterns(ctx.get(), "PUNSUBSCRIBE", del);
  for (int done = 0; !done;) {
    if (redisBufferWrite(ctx.get(), &done) != REDIS_OK)
      return ostrel::NewError(ostrel::Sprintf("redis: %s", ctx->errstr));
  }
  for (std::string& p : add)
    sent.insert(std::move(p));
  for (const std::string& p : del)
    sent.erase(p);
  return nullptr;
}

void RedisPatternStream::Impl::Dispatch(redisReply* raw, const MessageFunc& fn) {
  ReplyRef reply(raw, freeReplyObject);
  // ["pmessage", pattern, channel, payload]; the confirmations of PSUBSCRIBE and
  // PUNSUBSCRIBE, and errors answered to them, are not for the caller.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 4) return;
  redisReply** e = reply->element;
  if (e[0]->type != REDIS_REPLY_STRING || ReplyText(e[0]) != "pmessage") return;
  const ostrel::Bytes payload =
      ostrel::Bytes::Shared(reply, {reinterpret_cast<const std::uint8_t*>(e[3]->str), e[3]->len});
  (void)ostrel::CatchPanic([&] { fn(ReplyText(e[2]), ReplyText(e[1]), payload); });
}

RedisPatternStream::RedisPatternStream(RedisOptions opts)
    : impl_(std::make_unique<Impl>(std::move(opts))) {}

RedisPatternStream::~RedisPatternStream() = default;

void RedisPatternStream::PSubscribe(std::string_view pattern) {
  {
    ostrel::MutexLock lock(impl_->mu);
    if (!impl_->wanted.emplace(pattern).second) return;
    impl_->dirty = true;
  }
  impl_->Wake();
}

void RedisPatternStream::PUnsubscribe(std::string_view pattern) {
  {
    ostrel::MutexLock lock(impl_->mu);
    auto it = impl_->wanted.find(pattern);
    if (it == impl_->wanted.end()) return;
    impl_->wanted.erase(it);
    impl_->dirty = true;
  }
  impl_->Wake();
}

void RedisPatternStream::Close() {
  impl_->closed = true;
  impl_->Wake();
}

void RedisPatternStream::Run(const MessageFunc& fn) {
  Impl& s = *impl_;
  ostrel::Duration delay = s.opts.retry_min;
  auto drop = [&s] {
    s.ctx.reset();
    s.sent.clear();
  };
  while (!s.closed.load()) {
    if (!s.ctx) {
      auto [c, err] = detail::Dial(s.opts);
      if (err) {
        if (!s.Pause(delay)) break;
        delay = std::min(delay * 2, s.opts.retry_max);
        continue;
      }
      s.ctx = std::move(c);
      delay = s.opts.retry_min;
      ostrel::MutexLock lock(s.mu);
      s.dirty = true;
    }
    if (s.Sync()) {
      drop();
      continue;
    }
    pollfd fds[2] = {{detail::Fd(s.ctx.get()), POLLIN, 0}, {s.wakefd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) s.DrainWake();
    if (fds[0].revents == 0) continue;
    if (redisBufferRead(s.ctx.get()) != REDIS_OK) {
      drop();
      continue;
    }
    const redisReader* reader = s.ctx->reader;
    if (reader->len - reader->pos > s.opts.max_message_bytes) {
      drop();
      continue;
    }
    while (true) {
      void* reply = nullptr;
      if (redisGetReplyFromReader(s.ctx.get(), &reply) != REDIS_OK) {
        drop();
        break;
      }
      if (reply == nullptr) break;
      s.Dispatch(static_cast<redisReply*>(reply), fn);
    }
  }
  drop();
}

}  // namespace sp::redis
