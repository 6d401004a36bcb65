// The query document of a status request, the writing of its answer and the topic list of
// status type 2.
#include "plg/zredis/status_util.h"

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/timeutil.h"

namespace plg::zredis {

myproj::wrapper::SuperValue QueryOf(plgnet::PlgHttpRec& rec) {
  myproj::wrapper::SuperValue query = myproj::wrapper::NewSVObject();
  for (const auto& [key, values] : rec.URLQuery()) {
    query.SetKeyValue(key, values.empty() ? std::string() : values.front());
  }
  return query;
}

void WriteStatus(plgnet::PlgHttpRec& rec, const ostrel::Value& answer, bool json_allowed) {
  namespace phu = myproj::prjhttputils;
  goutils::gohttp::ResponseWriter* w = rec.RespW;
  if (auto doc = answer.As<myproj::wrapper::SuperValue>()) {
    const bool object = doc->IsObject();
    if (json_allowed && rec.QryAsInt("json", 0) == 1) {
      phu::ResponseAsJSON(w, *doc, object);
    } else if (object) {
      phu::JSON2TableRec(w, "", doc->AsJSONStringEx(false, true));
    } else {
      phu::JSON2Table(w, "", doc->AsJSONString(false));
    }
    return;
  }
  if (auto list = answer.As<goutils::utils::SyncCycleList>()) {
    rec.ResponseSyncListNEx(*list);
    return;
  }
  const std::string text = answer.kind() == ostrel::Kind::String ? answer.AsString() : "";
  w->Header().Set("Content-Type", text.starts_with("<div>") ? "text/html; charset=utf-8"
                                                            : "text/plain; charset=utf-8");
  (void)phu::ResponseBodyHtml(w, text);  // a failed write has no one to report to
}

void TopicTimes::Touch(const std::string& topic, ostrel::Time now) {
  const ostrel::Value key(topic);
  if (map_.Count() >= cap_ && !map_.Contain(key)) {
    const std::int64_t at = now.UnixMilli();
    std::int64_t last = last_prune_.load();
    if (at - last >= std::chrono::duration_cast<std::chrono::milliseconds>(keep_ / 10).count() &&
        last_prune_.compare_exchange_strong(last, at)) {
      std::vector<ostrel::Value> old;
      map_.Range([&](const ostrel::Value& k, const ostrel::Value& v) {
        if (now.Sub(v.AsTime()) >= keep_) old.push_back(k);
        return true;
      });
      for (const ostrel::Value& k : old)
        (void)map_.RemoveEx(k);  // gone already when another thread pruned it
    }
    if (map_.Count() >= cap_) return;
  }
  map_.Store(key, ostrel::Value(now));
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
