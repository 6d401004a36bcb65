// What the status pages of the Redis plug-ins share: the query document of a request, the
// writing of an answer and the list of delivered or published topics.
#pragma once

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/value.h"
#include "plg/plgnet/http_hooks.h"

namespace plg::zredis {

// The query parameters of the request as a document of texts (the first value of each).
myproj::wrapper::SuperValue QueryOf(plgnet::PlgHttpRec& rec);

// Writes a status answer: a document as JSON with "json" 1 (when `json_allowed`; an object
// indented, a list compact), else as an HTML table; a message list as the message-list page;
// a text as it is (the menus, which begin with "<div>", as HTML).
void WriteStatus(plgnet::PlgHttpRec& rec, const ostrel::Value& answer, bool json_allowed);

// Status type 2: the topics of `topics` (topic to time) younger than "secs" seconds, kept
// by "prefix" and "suffix" and shortened by "trimprefix" and "trimsuffix", as an array of
// {"id", "last_recv_t"} objects.
ostrel::Value TopicList(const goutils::utils::GSyncMapGroup& topics,
                        const myproj::wrapper::SuperValue& query);

}  // namespace plg::zredis
