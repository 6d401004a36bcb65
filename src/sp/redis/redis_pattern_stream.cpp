// RedisPatternStream: one subscription connection, read by the thread in Run. Between reads
// that thread brings the server's patterns and channels in line with the ones asked for, and
// after every reconnection it authenticates and subscribes them all again.
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/panic_record.h"
#include "ostrel/thread_annotations.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/redis_context.h"

namespace sp::redis {
namespace detail {

using NameSet = std::set<std::string, std::less<>>;

// One kind of subscription: the names asked for, those sent on the connection, and those
// the server confirmed.
struct NameSets {
  NameSet wanted;
  NameSet sent;
  NameSet confirmed;
};

}  // namespace detail

namespace {

using ReplyRef = std::shared_ptr<redisReply>;

std::string_view ReplyText(const redisReply* r) {
  return std::string_view(r->str, r->len);
}

// Appends one command naming every pattern or channel; nothing for none.
void AppendNames(detail::Conn* c, std::string_view command, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::vector<std::string_view> args{command};
  args.insert(args.end(), names.begin(), names.end());
  detail::Append(c, args);
}

// The names to add and to end so that `sent` matches `wanted`.
std::pair<std::vector<std::string>, std::vector<std::string>> Diff(const detail::NameSets& s) {
  std::vector<std::string> add, del;
  for (const std::string& p : s.wanted)
    if (!s.sent.contains(p)) add.push_back(p);
  for (const std::string& p : s.sent)
    if (!s.wanted.contains(p)) del.push_back(p);
  return {std::move(add), std::move(del)};
}

void Apply(detail::NameSet& sent, std::vector<std::string>& add,
           const std::vector<std::string>& del) {
  for (std::string& p : add)
    sent.insert(std::move(p));
  for (const std::string& p : del)
    sent.erase(p);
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
    (void)!::read(wakefd, &n, sizeof(n));  // nothing to read is as good as drained
  }
  // Waits for a wake-up or the delay; false once closed.
  bool Pause(ostrel::Duration delay) {
    pollfd p{wakefd, POLLIN, 0};
    ::poll(&p, 1,
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    DrainWake();
    return !closed.load();
  }

  // Sends the (P)SUBSCRIBE and (P)UNSUBSCRIBE that bring the server in line; an error when
  // the connection failed.
  ostrel::Error Sync();
  void Dispatch(detail::ReplyPtr raw, const MessageFunc& fn);
  // Records a confirmation or an end of one name; an error answer is kept as the reason.
  void Confirm(const redisReply* reply);
  // Adds or removes a wanted name and wakes the reader when that changed something.
  void Want(bool pattern, std::string_view name, bool add);
  // The connection went (or never came): nothing is confirmed any more.
  void Dropped(std::string why);

  const RedisOptions opts;
  const int wakefd;
  std::atomic<bool> closed{false};

  mutable ostrel::Mutex mu;
  std::condition_variable confirmed_cv;
  detail::NameSets patterns PEX_GUARDED_BY(mu);
  detail::NameSets channels PEX_GUARDED_BY(mu);
  bool dirty PEX_GUARDED_BY(mu) = false;
  std::string last_err PEX_GUARDED_BY(mu);

  // Owned by the thread in Run.
  detail::ConnPtr ctx;
};

ostrel::Error RedisPatternStream::Impl::Sync() {
  std::vector<std::string> padd, pdel, cadd, cdel;
  {
    ostrel::MutexLock lock(mu);
    if (!dirty) return nullptr;
    dirty = false;
    std::tie(padd, pdel) = Diff(patterns);
    std::tie(cadd, cdel) = Diff(channels);
  }
  AppendNames(ctx.get(), "PSUBSCRIBE", padd);
  AppendNames(ctx.get(), "PUNSUBSCRIBE", pdel);
  AppendNames(ctx.get(), "SUBSCRIBE", cadd);
  AppendNames(ctx.get(), "UNSUBSCRIBE", cdel);
  if (ostrel::Error err = detail::Flush(ctx.get())) return err;
  ostrel::MutexLock lock(mu);
  Apply(patterns.sent, padd, pdel);
  Apply(channels.sent, cadd, cdel);
  return nullptr;
}

void RedisPatternStream::Impl::Confirm(const redisReply* reply) {
  ostrel::MutexLock lock(mu);
  if (reply->type == REDIS_REPLY_ERROR) {
    last_err = std::string(ReplyText(reply));
    return;
  }
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
  const redisReply* kind = reply->element[0];
  const redisReply* name = reply->element[1];
  if (kind->type != REDIS_REPLY_STRING || name->type != REDIS_REPLY_STRING) return;
  const std::string_view k = ReplyText(kind);
  if (k == "subscribe") {
    channels.confirmed.emplace(ReplyText(name));
  } else if (k == "psubscribe") {
    patterns.confirmed.emplace(ReplyText(name));
  } else if (k == "unsubscribe") {
    channels.confirmed.erase(std::string(ReplyText(name)));
  } else if (k == "punsubscribe") {
    patterns.confirmed.erase(std::string(ReplyText(name)));
  } else {
    return;
  }
  confirmed_cv.notify_all();
}

void RedisPatternStream::Impl::Dispatch(detail::ReplyPtr raw, const MessageFunc& fn) {
  ReplyRef reply(std::move(raw));
  // ["pmessage", pattern, channel, payload] and ["message", channel, payload]; anything else
  // answers a (P)SUBSCRIBE or (P)UNSUBSCRIBE.
  const std::size_t n = reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0;
  redisReply** e = reply->element;
  const bool pmessage = n == 4 && e[0]->type == REDIS_REPLY_STRING && ReplyText(e[0]) == "pmessage";
  const bool message = n == 3 && e[0]->type == REDIS_REPLY_STRING && ReplyText(e[0]) == "message";
  if (!pmessage && !message) {
    Confirm(reply.get());
    return;
  }
  const redisReply* data = e[n - 1];
  const ostrel::Bytes payload =
      ostrel::Bytes::Shared(reply, {reinterpret_cast<const std::uint8_t*>(data->str), data->len});
  const std::string_view channel = ReplyText(e[n - 2]);
  const std::string_view pattern = pmessage ? ReplyText(e[1]) : std::string_view();
  (void)ostrel::CatchPanic([&] { fn(channel, pattern, payload); });  // costs this message only
}

void RedisPatternStream::Impl::Want(bool pattern, std::string_view name, bool add) {
  {
    ostrel::MutexLock lock(mu);
    detail::NameSets& sets = pattern ? patterns : channels;
    if (add) {
      if (!sets.wanted.emplace(name).second) return;
    } else {
      auto it = sets.wanted.find(name);
      if (it == sets.wanted.end()) return;
      sets.wanted.erase(it);
    }
    dirty = true;
  }
  Wake();
}

void RedisPatternStream::Impl::Dropped(std::string why) {
  ctx.reset();
  ostrel::MutexLock lock(mu);
  for (detail::NameSets* s : {&patterns, &channels}) {
    s->sent.clear();
    s->confirmed.clear();
  }
  if (!why.empty()) last_err = std::move(why);
}

RedisPatternStream::RedisPatternStream(RedisOptions opts)
    : impl_(std::make_unique<Impl>(std::move(opts))) {}

RedisPatternStream::~RedisPatternStream() = default;

void RedisPatternStream::PSubscribe(std::string_view pattern) {
  impl_->Want(true, pattern, true);
}

void RedisPatternStream::PUnsubscribe(std::string_view pattern) {
  impl_->Want(true, pattern, false);
}

void RedisPatternStream::Subscribe(std::string_view channel) {
  impl_->Want(false, channel, true);
}

void RedisPatternStream::Unsubscribe(std::string_view channel) {
  impl_->Want(false, channel, false);
}

ostrel::Error RedisPatternStream::WaitSubscribed(std::string_view name, bool pattern,
                                                 ostrel::Duration timeout) {
  Impl& s = *impl_;
  ostrel::MutexLock lock(s.mu);
  const bool ok = s.confirmed_cv.wait_for(
      lock.Native(), std::chrono::duration_cast<std::chrono::nanoseconds>(timeout), [&] {
        s.mu.AssertHeld();
        return (pattern ? s.patterns : s.channels).confirmed.contains(name);
      });
  if (ok) return nullptr;
  return ostrel::NewError(s.last_err.empty() ? "redis: i/o timeout" : s.last_err);
}

std::vector<std::string> RedisPatternStream::Names() const {
  ostrel::MutexLock lock(impl_->mu);
  std::vector<std::string> out(impl_->channels.wanted.begin(), impl_->channels.wanted.end());
  out.insert(out.end(), impl_->patterns.wanted.begin(), impl_->patterns.wanted.end());
  return out;
}

void RedisPatternStream::Close() {
  impl_->closed = true;
  impl_->Wake();
}

void RedisPatternStream::Run(const MessageFunc& fn, const StateFunc& state) {
  Impl& s = *impl_;
  ostrel::Duration delay = s.opts.retry_min;
  auto tell = [&](bool up, const std::string& why) {
    if (state) (void)ostrel::CatchPanic([&] { state(up, why); });  // a report, never the reading
  };
  // The connection is closed and its confirmations forgotten before the loss is told: whoever
  // hears of it and waits for a subscription waits for the next connection's.
  auto drop = [&](const std::string& why) {
    s.Dropped(why);
    tell(false, why);
  };
  while (!s.closed.load()) {
    if (!s.ctx) {
      auto [c, err] = detail::Dial(s.opts);
      if (err) {
        if (s.closed.load()) break;
        drop(ostrel::ErrText(err));
        if (!s.Pause(delay)) break;
        delay = std::min(delay * 2, s.opts.retry_max);
        continue;
      }
      s.ctx = std::move(c);
      delay = s.opts.retry_min;
      {
        ostrel::MutexLock lock(s.mu);
        s.dirty = true;
      }
      tell(true, "");
    }
    if (ostrel::Error err = s.Sync()) {
      drop(ostrel::ErrText(err));
      continue;
    }
    pollfd fds[2] = {{detail::Fd(s.ctx.get()), POLLIN, 0}, {s.wakefd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) s.DrainWake();
    if (fds[0].revents == 0) continue;
    if (ostrel::Error err = detail::Receive(s.ctx.get())) {
      drop(ostrel::ErrText(err));
      continue;
    }
    while (true) {
      auto [reply, err] = detail::NextReply(s.ctx.get());
      if (err) {
        drop(ostrel::ErrText(err));
        break;
      }
      if (!reply) break;
      s.Dispatch(std::move(reply), fn);
    }
  }
  s.Dropped("redis: client is closed");
}

}  // namespace sp::redis
