// The query document of a status request and the topic list of status type 2.
#include "plg/zredis/status_util.h"

#include "ostrel/timeutil.h"

namespace plg::zredis {

myproj::wrapper::SuperValue QueryOf(const ostrel::Args& args) {
  if (args.empty()) return {};
  auto doc = args[0].As<myproj::wrapper::SuperValue>();
  return doc ? *doc : myproj::wrapper::SuperValue();
}

ostrel::Value TopicList(const goutils::utils::GSyncMapGroup& topics,
                        const myproj::wrapper::SuperValue& query) {
  const std::int64_t secs = query ? query.IntByName("secs", 0) : 0;
  auto text = [&](const char* key) { return query ? query.StringByName(key, "") : std::string(); };
  const std::string prefix = text("prefix"), trimprefix = text("trimprefix"),
                    suffix = text("suffix"), trimsuffix = text("trimsuffix");
  const ostrel::Time now = ostrel::Time::Now();
  myproj::wrapper::SuperValue list = myproj::wrapper::NewSVArray();
  topics.Range([&](const ostrel::Value& k, const ostrel::Value& v) {
    if (now.Sub(v.AsTime()) >= secs * ostrel::kSecond) return true;
    std::string id = k.AsString();
    if (!prefix.empty() && !id.starts_with(prefix)) return true;
    if (!trimprefix.empty() && id.starts_with(trimprefix)) id.erase(0, trimprefix.size());
    if (!suffix.empty() && !id.ends_with(suffix)) return true;
    if (!trimsuffix.empty() && id.ends_with(trimsuffix)) id.resize(id.size() - trimsuffix.size());
    myproj::wrapper::SuperValue item = list.AppendObject();
    item.SetKeyValue("id", id);
    item.SetKeyValue("last_recv_t", ostrel::DateTimeString2(v.AsTime()));
    return true;
  });
  return ostrel::Value(std::make_shared<myproj::wrapper::SuperValue>(std::move(list)));
}

}  // namespace plg::zredis
