// What the status pages of the Redis publish and subscribe plug-ins share: the query
// document of a status request and the list of delivered or published topics.
#pragma once

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/value.h"

namespace plg::zredis {

// The first argument's document; a released handle without one.
myproj::wrapper::SuperValue QueryOf(const ostrel::Args& args);

// Status type 2: the topics of `topics` (topic to time) younger than "secs" seconds, kept
// by "prefix" and "suffix" and shortened by "trimprefix" and "trimsuffix", as an array of
// {"id", "last_recv_t"} objects.
ostrel::Value TopicList(const goutils::utils::GSyncMapGroup& topics,
                        const myproj::wrapper::SuperValue& query);

}  // namespace plg::zredis
