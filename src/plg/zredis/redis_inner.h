// RedisInner: the Redis connection holder of one plug-in: options, at most one client, the
// last failure, and the data commands and conditional increment it offers over the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/supervalue_fwd.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"
#include "sp/redis/redis_client.h"
#include "sp/redis/redis_commands.h"

namespace plg::zredis {

using RedisClientRef = std::shared_ptr<sp::redis::RedisPool>;
using RedisPSubRef = std::shared_ptr<sp::redis::RedisPatternStream>;

// The text with its "$$name$$" placeholders replaced by the application's variables.
std::string ReplaceDollars(std::string_view text);

// "PubSub(%s)": the channels and patterns of a subscription handle joined by ", ".
std::string PubSubString(const sp::redis::RedisPatternStream& sub);

// The options of the next client: address, login, pool size and time-outs.
struct RedisInnerOptions {
  std::string addr;
  std::string user;
  std::string pass;
  // 0: ten connections per processor.
  std::int64_t pool_size = 0;
  // 0: reading waits 3 s, writing as long as reading.
  std::int64_t read_timeout_ms = 0;
  std::int64_t write_timeout_ms = 0;

  bool operator==(const RedisInnerOptions&) const = default;
};

// The client is a shared object swapped under the holder's lock: a caller keeps the client it
// took for the length of its command, so a replacement never pulls it away mid-way; the old
// client is closed, and a command on it afterwards fails with "redis: client is closed".
class RedisInner {
 public:
  RedisInner() = default;
  RedisInner(const RedisInner&) = delete;
  RedisInner& operator=(const RedisInner&) = delete;
  ~RedisInner();

  // Applies "addr", "pool-size", "user", "pass", "readtimeout-ms" and "writetimeout-ms";
  // whether any option changed. Nothing without a document.
  bool ReloadConf(const myproj::wrapper::SuperValue* conf);
  bool Config(std::string_view addr, std::string_view user, std::string_view pass);
  std::optional<RedisInnerOptions> Options() const;

  // Replaces the client by a new one from the options (none without an address); gives up
  // after 1 ms when another
  // call is making one.
  void CheckNewClt();
  // The current client, made first when there is none and an address is set.
  RedisClientRef CheckGetClt();
  void CheckInit() { (void)CheckGetClt(); }  // the client is made, not used here
  // The current client, never made here.
  RedisClientRef Clt() const;
  ostrel::Error Ping();
  void Close();
  void RequestDis(std::string_view reason);

  std::string RedisAddr() const;
  // "user:****@addr" or "user@addr"; empty without options.
  std::string ConnString() const;
  std::string StatusString() const;
  std::string LastErr() const;
  // A pattern subscription handle on the current client's server, for the patterns; null
  // without a client. The caller runs and closes it.
  RedisPSubRef NewPSubscribe(std::span<const std::string> patterns);

  // --- data commands ---
  ostrel::Error SetKeyValue(std::string_view key, std::string_view value, ostrel::Duration expiry);
  std::vector<std::string> GetKeys(std::string_view pattern);
  std::string StringByName(std::string_view key, std::string_view def);
  ostrel::Result<std::string> HStringByName(std::string_view key, std::string_view field);
  ostrel::Result<std::int64_t> HIntByName(std::string_view key, std::string_view field);
  ostrel::Result<std::int64_t> HSet(std::string_view key, std::string_view field,
                                    std::string_view value);
  ostrel::Result<std::int64_t> HDel(std::string_view key, std::string_view field);
  ostrel::Result<std::int64_t> HIncrby(std::string_view key, std::string_view field,
                                       std::int64_t n);
  // Adds n to the field unless the sum would pass max (then 0, unchanged); a missing field
  // becomes n. Atomic on the server.
  ostrel::Result<std::int64_t> HIncrbyIf(std::string_view key, std::string_view field,
                                         std::int64_t n, std::int64_t max);
  ostrel::Result<std::int64_t> SAdd(std::string_view key, std::span<const std::string> members);
  ostrel::Result<std::int64_t> SDel(std::string_view key, std::span<const std::string> members);
  ostrel::Result<bool> SIsMember(std::string_view key, std::string_view member);
  ostrel::Result<std::int64_t> SLen(std::string_view key);
  ostrel::Result<std::vector<std::string>> GetSetMemberList(std::string_view key);
  ostrel::Result<std::string> SPop(std::string_view key);
  ostrel::Result<std::int64_t> LLen(std::string_view key);
  ostrel::Result<std::int64_t> LPush(std::string_view key, std::string_view value);
  ostrel::Result<std::int64_t> RPush(std::string_view key, std::string_view value);
  ostrel::Result<std::string> LPop(std::string_view key);
  ostrel::Result<std::string> RPop(std::string_view key);
  ostrel::Result<std::int64_t> LRem(std::string_view key, std::string_view value);
  ostrel::Result<bool> LIsMember(std::string_view key, std::string_view value);

  // The hash of the loaded increment script; empty when none is loaded.
  std::string HIncrbyIfSha() const { return hincrby_if_.Sha(); }

 private:
  void SetLastErr(std::string text);
  ostrel::Result<std::int64_t> IntCommand(std::span<const std::string_view> args);

  std::atomic<std::int32_t> busyflag_{0};
  mutable ostrel::Mutex mu_;
  RedisClientRef clt_ PEX_GUARDED_BY(mu_);
  std::optional<RedisInnerOptions> opt_ PEX_GUARDED_BY(mu_);
  std::string last_err_ PEX_GUARDED_BY(mu_);
  sp::redis::RedisScript hincrby_if_{kHIncrbyIfScript};

  static constexpr const char* kHIncrbyIfScript =
      "local v = tonumber(redis.call('HGET', KEYS[1], ARGV[1]))\n"
      "if v ~= nil and v + tonumber(ARGV[2]) > tonumber(ARGV[3]) then return 0 end\n"
      "return redis.call('HINCRBY', KEYS[1], ARGV[1], ARGV[2])\n";
};

// One second after a holder made a new client, PINGs the client current then (when there is
// one) and hands the result to `done`.
void PingAfterNewClient(
    const std::weak_ptr<RedisInner>& holder,
    std::function<void(const std::string& addr, const ostrel::Error& err)> done);

// "尚未创建连接": a command of the holder without a client.
const ostrel::Error& ErrNoClient();

}  // namespace plg::zredis
