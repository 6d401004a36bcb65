// Package start of the Redis plug-ins: the plug-in types they register.
#pragma once

namespace plg::zredis {

// Registers "zredis.ex", "zredis.test", "zredis.sub" and "zredis.pub" with the factory, in
// that order; once per process.
void RegisterPlgRedis();

}  // namespace plg::zredis
