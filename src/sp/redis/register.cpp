// The factory entry "sp.redis": one shared RedisSpClient per connection key.
#include "ostrel/factory/factory.h"
#include "sp/redis/redis_sp_client.h"

namespace sp::redis {
namespace {

ostrel::ConnectObjectRefStorage& RedisStorage() {
  static auto* storage = new ostrel::ConnectObjectRefStorage(
      [](const std::string& key) { return std::make_shared<RedisSpClient>(key); });
  return *storage;
}

ostrel::Result<ostrel::Value> CreateRedisSpClient(const ostrel::Args& args) {
  const auto map = args.empty() ? nullptr : args[0].As<ostrel::StrMap>();
  if (!map) return {ostrel::Value(), ostrel::NewError("无效的参数")};
  const std::string key =
      map->URLFormEncodeKeylst({"connstr", "user", "pass", "clientid", "connrand"});
  return {ostrel::Value(RedisStorage().CheckGetRef(key)), nullptr};
}

}  // namespace

void Register() {
  static const bool once = [] {
    // A name registered before keeps its first function; the factory reports it.
    (void)ostrel::factory::RegisterCreateFunc("sp.redis", CreateRedisSpClient);
    return true;
  }();
  (void)once;  // registered in its initialiser
}

}  // namespace sp::redis
