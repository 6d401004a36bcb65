// What the status pages of the Redis plug-ins share: the query document of a request, the
// writing of an answer and the list of delivered or published topics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "plg/plgnet/http_hooks.h"

namespace plg::zredis {

// Topic to the time it was last seen, for the status pages, in a table that the topics of
// peers fill: at most `cap` topics. When it is full, the topics not seen for `keep` go (at
// most once per tenth of `keep`), and a new topic that still finds it full is not recorded.
class TopicTimes {
 public:
  static constexpr int kCap = 10000;
  static constexpr ostrel::Duration kKeep = 10 * ostrel::kMinute;

  explicit TopicTimes(int cap = kCap, ostrel::Duration keep = kKeep) : cap_(cap), keep_(keep) {}
  void Touch(const std::string& topic, ostrel::Time now);
  const goutils::utils::GSyncMapGroup& Map() const { return map_; }
  int Count() const { return map_.Count(); }

 private:
  const int cap_;
  const ostrel::Duration keep_;
  goutils::utils::GSyncMapGroup map_;
  std::atomic<std::int64_t> last_prune_{0};  // Unix milliseconds
};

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
