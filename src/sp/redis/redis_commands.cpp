// Typed answers of pool commands and scripts run by their hash, reloaded when the server no
// longer knows them.
#include "sp/redis/redis_commands.h"

#include <string>

#include "ostrel/format.h"

namespace sp::redis {
namespace {

ostrel::Error WrongKind(std::span<const std::string_view> args) {
  return ostrel::NewError(
      ostrel::Sprintf("redis: unexpected answer to %s", args.empty() ? "" : args[0]));
}

bool NoScript(const ostrel::Error& err) {
  return err && ostrel::ErrText(err).starts_with("NOSCRIPT");
}

}  // namespace

const ostrel::Error& ErrNil() {
  static const ostrel::Error* err = new ostrel::Error(ostrel::NewError("redis: nil"));
  return *err;
}

ostrel::Result<std::string> DoText(RedisPool& pool, std::span<const std::string_view> args) {
  auto [reply, err] = pool.Do(args);
  if (err) return {{}, err};
  switch (reply.kind) {
    case RedisReply::Kind::kNil:
      return {{}, ErrNil()};
    case RedisReply::Kind::kString:
    case RedisReply::Kind::kStatus:
      return {std::move(reply.str), nullptr};
    case RedisReply::Kind::kInteger:
      return {std::to_string(reply.integer), nullptr};
    default:
      return {{}, WrongKind(args)};
  }
}

ostrel::Result<std::int64_t> DoInt(RedisPool& pool, std::span<const std::string_view> args) {
  auto [reply, err] = pool.Do(args);
  if (err) return {0, err};
  if (reply.kind == RedisReply::Kind::kNil) return {0, ErrNil()};
  if (reply.kind != RedisReply::Kind::kInteger) return {0, WrongKind(args)};
  return {reply.integer, nullptr};
}

ostrel::Result<std::vector<std::string>> DoTexts(RedisPool& pool,
                                                 std::span<const std::string_view> args) {
  auto [reply, err] = pool.Do(args);
  if (err) return {{}, err};
  if (reply.kind == RedisReply::Kind::kNil) return {{}, ErrNil()};
  if (reply.kind != RedisReply::Kind::kArray) return {{}, WrongKind(args)};
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (RedisReply& e : reply.elements)
    out.push_back(e.kind == RedisReply::Kind::kInteger ? std::to_string(e.integer)
                                                       : std::move(e.str));
  return {std::move(out), nullptr};
}

ostrel::Error RedisScript::Load(RedisPool& pool) {
  const std::string_view args[] = {"SCRIPT", "LOAD", source_};
  auto [sha, err] = DoText(pool, args);
  if (err) return err;
  ostrel::MutexLock lock(mu_);
  sha_ = std::move(sha);
  return nullptr;
}

ostrel::Result<RedisReply> RedisScript::Run(RedisPool& pool, std::span<const std::string_view> keys,
                                            std::span<const std::string_view> args) {
  std::string sha = Sha();
  if (sha.empty()) {
    if (ostrel::Error err = Load(pool)) return {{}, err};
    sha = Sha();
  }
  auto result = EvalSha(pool, sha, keys, args);
  if (!NoScript(result.err)) return result;
  // The script did not run, so loading it again and running it once more is safe.
  if (ostrel::Error err = Load(pool)) {
    Forget();
    return {{}, err};
  }
  return EvalSha(pool, Sha(), keys, args);
}

std::string RedisScript::Sha() const {
  ostrel::MutexLock lock(mu_);
  return sha_;
}

void RedisScript::Forget() {
  ostrel::MutexLock lock(mu_);
  sha_.clear();
}

ostrel::Result<RedisReply> RedisScript::EvalSha(RedisPool& pool, const std::string& sha,
                                                std::span<const std::string_view> keys,
                                                std::span<const std::string_view> args) {
  const std::string nkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv{"EVALSHA", sha, nkeys};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return pool.Do(argv);
}

}  // namespace sp::redis
