// RedisPool: commands on a small pool of synchronous connections, made on demand, given back
// after each command, and dropped when they failed.
#include <chrono>
#include <condition_variable>
#include <vector>

#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/redis_context.h"

namespace sp::redis {

struct RedisPool::Impl {
  explicit Impl(RedisOptions o) : opts(std::move(o)) {}

  // An idle connection, or a new one while fewer than pool_size are open; waits for one
  // given back at most the time-out.
  ostrel::Result<detail::ConnPtr> Get() {
    ostrel::MutexLock lock(mu);
    const bool ready = cv.wait_for(
        lock.Native(), std::chrono::duration_cast<std::chrono::nanoseconds>(opts.timeout), [&] {
          mu.AssertHeld();
          return closed || !idle.empty() || open < opts.pool_size;
        });
    if (closed) return {nullptr, ostrel::NewError("redis: client is closed")};
    if (!ready) return {nullptr, ostrel::NewError("redis: connection pool timeout")};
    while (!idle.empty()) {
      detail::ConnPtr c = std::move(idle.back());
      idle.pop_back();
      if (!detail::Stale(c.get())) return {std::move(c), nullptr};
      --open;
    }
    ++open;
    ++dials;
    lock.Unlock();
    auto [c, err] = detail::Dial(opts);
    if (err) {
      lock.Lock();
      --open;
      cv.notify_one();
    }
    return {std::move(c), err};
  }

  // Takes a connection back; one that failed (a time-out included) is closed.
  void Put(detail::ConnPtr c) {
    detail::ConnPtr drop;
    {
      ostrel::MutexLock lock(mu);
      if (closed || detail::Broken(c.get())) {
        --open;
        drop = std::move(c);
      } else {
        idle.push_back(std::move(c));
      }
    }
    cv.notify_one();
  }

  const RedisOptions opts;
  mutable ostrel::Mutex mu;
  std::condition_variable cv;
  std::vector<detail::ConnPtr> idle PEX_GUARDED_BY(mu);
  int open PEX_GUARDED_BY(mu) = 0;
  std::int64_t dials PEX_GUARDED_BY(mu) = 0;
  bool closed PEX_GUARDED_BY(mu) = false;
};

RedisPool::RedisPool(RedisOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

RedisPool::~RedisPool() {
  Close();
}

ostrel::Result<RedisReply> RedisPool::Do(std::span<const std::string_view> args) {
  auto [c, err] = impl_->Get();
  if (err) return {{}, err};
  auto result = detail::Command(c.get(), args);
  impl_->Put(std::move(c));
  return result;
}

ostrel::Result<std::int64_t> RedisPool::Publish(std::string_view channel,
                                                std::span<const std::uint8_t> payload) {
  const std::string_view args[] = {
      "PUBLISH", channel,
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())};
  auto [reply, err] = Do(args);
  if (err) return {0, err};
  if (reply.kind != RedisReply::Kind::kInteger)
    return {0, ostrel::NewError("redis: PUBLISH answered without a count")};
  return {reply.integer, nullptr};
}

std::vector<ostrel::Result<std::int64_t>> RedisPool::PublishBatch(
    std::span<const RedisMessage> msgs) {
  auto [c, err] = impl_->Get();
  if (err) return std::vector<ostrel::Result<std::int64_t>>(msgs.size(), {0, err});
  auto results = detail::PublishAll(c.get(), msgs);
  impl_->Put(std::move(c));
  return results;
}

ostrel::Error RedisPool::Ping() {
  const std::string_view args[] = {"PING"};
  return Do(args).err;
}

RedisPoolStats RedisPool::Stats() const {
  ostrel::MutexLock lock(impl_->mu);
  return {impl_->open, static_cast<int>(impl_->idle.size()), impl_->dials};
}

const RedisOptions& RedisPool::Options() const {
  return impl_->opts;
}

void RedisPool::Close() {
  std::vector<detail::ConnPtr> drop;
  {
    ostrel::MutexLock lock(impl_->mu);
    impl_->closed = true;
    impl_->open -= static_cast<int>(impl_->idle.size());
    drop.swap(impl_->idle);
  }
  impl_->cv.notify_all();
}

}  // namespace sp::redis
