// Typed answers of the commands the Redis plug-ins run over a pool (texts, integers, lists of
// texts) and server-side scripts run by their hash. A missing key, field or element (the nil
// reply) is the error ErrNil().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "sp/redis/redis_client.h"

namespace sp::redis {

// "redis: nil"; compared by identity.
const ostrel::Error& ErrNil();

// The answer as a text (a bulk or status answer); the nil reply is ErrNil().
ostrel::Result<std::string> DoText(RedisPool& pool, std::span<const std::string_view> args);
// The answer as an integer.
ostrel::Result<std::int64_t> DoInt(RedisPool& pool, std::span<const std::string_view> args);
// The answer as a list of texts; nil elements become empty texts.
ostrel::Result<std::vector<std::string>> DoTexts(RedisPool& pool,
                                                 std::span<const std::string_view> args);

// A script the server runs by its hash. Run loads it first when no hash is known, and loads
// it again when the server answers NOSCRIPT (its scripts were flushed or it restarted): that
// answer means the script did not run, so the one retry cannot run it twice.
class RedisScript {
 public:
  explicit RedisScript(std::string source) : source_(std::move(source)) {}
  RedisScript(const RedisScript&) = delete;
  RedisScript& operator=(const RedisScript&) = delete;

  // SCRIPT LOAD; keeps the hash the server answers.
  ostrel::Error Load(RedisPool& pool);
  // EVALSHA with the keys and then the arguments.
  ostrel::Result<RedisReply> Run(RedisPool& pool, std::span<const std::string_view> keys,
                                 std::span<const std::string_view> args);
  // The hash kept; empty before the first load and after Forget.
  std::string Sha() const;
  void Forget();

 private:
  ostrel::Result<RedisReply> EvalSha(RedisPool& pool, const std::string& sha,
                                     std::span<const std::string_view> keys,
                                     std::span<const std::string_view> args);

  const std::string source_;
  mutable ostrel::Mutex mu_;
  std::string sha_ PEX_GUARDED_BY(mu_);
};

}  // namespace sp::redis
