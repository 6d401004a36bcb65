// The Redis plug-ins' registrations at package start.
#include "plg/zredis/register.h"

#include <mutex>

#include "ostrel/factory/factory.h"
#include "plg/zredis/plg_ex_redis.h"
#include "plg/zredis/plg_redis_test.h"
#include "plg/zredis/redis_pub_plg.h"
#include "plg/zredis/redis_sub_plg.h"

namespace plg::zredis {

void RegisterPlgRedis() {
  static std::once_flag types;
  std::call_once(types, [] {
    // Each name is new here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("zredis.ex", CreatePlgExRedisFunc);
    (void)ostrel::factory::RegisterCreateFunc("zredis.test", CreatePlgRedisTestFunc);
    (void)ostrel::factory::RegisterCreateFunc("zredis.sub", CreateRedisSubPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("zredis.pub", CreateRedisPubPlgFunc);
  });
}

}  // namespace plg::zredis
