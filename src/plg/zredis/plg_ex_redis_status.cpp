// "zredis.ex": the status pages (subscriptions, warnings, reconnect, handle, publishing,
// times and the status object) and the do page.
#include <hiredis/hiredis.h>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"
#include "plg/zredis/plg_ex_redis.h"
#include "plg/zredis/status_util.h"

namespace plg::zredis {
namespace {

using myproj::wrapper::SuperValue;

ostrel::Value DocValue(SuperValue doc) {
  return ostrel::Value(std::make_shared<SuperValue>(std::move(doc)));
}

constexpr const char* kMenu =
    "<div><a href=\"status?type=99\">status</a></div>"
    "<div><a href=\"status?type=1&searchval=\">subscribe-list</a></div>"
    "<div><a href=\"status?type=2\">data_ex-status</a></div>"
    "<div><a href=\"status?type=3&searchval=\">warn-list</a></div>"
    "<div><a href=\"status?type=4\">reconnect->resub</a></div>"
    "<div><a href=\"status?type=5\">speedstatus</a></div>"
    "<div><a href=\"status?type=6\">sublst</a></div>"
    "<div><a href=\"status?type=7\">publst</a></div>";

}  // namespace

std::shared_ptr<goutils::utils::SyncCycleList> PlgExRedis::WarnList() const {
  ostrel::MutexLock lock(mu_);
  return warnlst_;
}

plgnet::HookResult PlgExRedis::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  const SuperValue query = QueryOf(rec);
  const std::int64_t type = query.IntByName("type", 0);
  if (type == 3) {
    if (const auto warn = WarnList()) {
      myproj::prjhttputils::ResponseCycleList(rec.RespW, *warn, query.StringByName("searchval", ""),
                                              static_cast<int>(query.IntByName("n", 0)));
    } else {
      WriteStatus(rec, ostrel::Value(""), false);
    }
    return {};
  }
  // Type 99 is always a table, whatever "json" says.
  WriteStatus(rec, StatusPage(query), type != 99);
  return {};
}

plgnet::HookResult PlgExRedis::OnHttpDo(plgnet::PlgHttpRec& rec) {
  const SuperValue query = QueryOf(rec);
  const ostrel::Value answer = DoPage(query);
  if (query.IntByName("action", 0) == 1) {
    rec.ResponseJSONValues(ostrel::Args{answer});
  } else {
    WriteStatus(rec, answer, false);
  }
  return {};
}

ostrel::Value PlgExRedis::StatusPage(const SuperValue& query) {
  const std::int64_t type = query ? query.IntByName("type", 0) : 0;
  const std::string search = query ? query.StringByName("searchval", "") : "";
  std::shared_ptr<goutils::utils::SubscribeCenter> center;
  std::shared_ptr<sp::redis::RedisPatternStream> sub;
  RedisClientRef clt;
  Texts texts;
  std::string addr;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> msend, mrecv, mpush;
  std::shared_ptr<goutils::utils::MultiGroupTask> cache;
  {
    ostrel::MutexLock lock(mu_);
    center = data_ex_;
    sub = redisclt_sub_;
    clt = redisclt_;
    texts = texts_;
    addr = redis_addr_;
    msend = monitor_send_;
    mrecv = monitor_recv_;
    mpush = monitor_push_;
    cache = cachewks_;
  }
  switch (type) {
    case 1: {
      std::string out;
      int i = 0;
      redis_sub_kv_.Range([&](const ostrel::Value& k, const ostrel::Value& v) {
        ++i;
        if (search.empty() || k.AsString().find(search) != std::string::npos) {
          out += ostrel::Sprintf("%d: [%s][start:%s]\r\n", i, k.AsString(),
                                 goutils::utils::DateTimeString3(v.AsTime()));
        }
        return true;
      });
      return ostrel::Value(out);
    }
    case 2:
      return ostrel::Value(center ? center->StatusString() : "");
    case 4: {
      const ostrel::Error err = PostReconnect();
      return ostrel::Value(err ? ostrel::ErrText(err) : "ok");
    }
    case 5:
      return ostrel::Value("");
    case 6:
      return ostrel::Value(sub ? PubSubString(*sub) : "none");
    case 7:
      return ostrel::Value(ostrel::Sprintf("now:%s\r\npublst in one minutes\r\n%s%s",
                                           ostrel::NowString(), std::string(39, '='),
                                           GetPushTopic(60 * ostrel::kSecond)));
    case 97: {
      const std::int64_t req = last_pub_t_.load();
      const std::int64_t resp = texts.last_recv_t.Unix();
      const std::int64_t now = ostrel::Time::Now().Unix();
      if (query && query.IntByName("json", 0) == 1) {
        SuperValue doc = myproj::wrapper::NewSVObject();
        doc.SetKeyValue("last_request_t", req);
        doc.SetKeyValue("last_response_t", resp);
        doc.SetKeyValue("now", now);
        return DocValue(std::move(doc));
      }
      return ostrel::Value(ostrel::Sprintf("%d,%d,%d", req, resp, now));
    }
    case 99: {
      SuperValue doc = myproj::wrapper::NewSVObject();
      doc.SetKeyValue("redis-ver",
                      ostrel::Sprintf("%d.%d.%d", HIREDIS_MAJOR, HIREDIS_MINOR, HIREDIS_PATCH));
      if (clt) {
        const sp::redis::RedisPoolStats st = clt->Stats();
        doc.SetKeyValue("redis-addr", addr);
        doc.SetKeyValue("redis-pool-status",
                        ostrel::Sprintf("idle/total :%d/%d", st.idle, st.open));
      }
      doc.SetKeyValue("recv-pub-flag", static_cast<std::int64_t>(recvpub_flag_.load()));
      std::string last_recv = texts.last_recv;
      if (last_recv_workflag_.load() == 1) {
        last_recv = ostrel::Sprintf(
            "%s, 分发耗时:%s", last_recv,
            goutils::utils::DurationStr(ostrel::Time::Now().Sub(texts.last_recv_t)));
      }
      doc.SetKeyValue("last-recv", last_recv);
      doc.SetKeyValue("send-info", msend ? msend->Info() : "");
      doc.SetKeyValue("recv-info", mrecv ? mrecv->Info() : "");
      doc.SetKeyValue("push-info", mpush ? mpush->Info() : "");
      doc.SetKeyValue("send-err-n", static_cast<std::int64_t>(send_err_n_.load()));
      doc.SetKeyValue("send-n", static_cast<std::int64_t>(send_n_.load()));
      doc.SetKeyValue("last-warning", texts.last_warning);
      doc.SetKeyValue("last-warn-redis", texts.last_warn_redis);
      doc.SetKeyValue("last-warn-disp", texts.last_warn_disp);
      doc.SetKeyValue("sub-n", static_cast<std::int64_t>(GetSubscribeCount()));
      doc.SetKeyValue(
          "topic-n", ostrel::Sprintf("recv %d, sendtopic-n %d(in one minutes)", GetSubscribeCount(),
                                     GetPushTopicCount(60 * ostrel::kSecond)));
      doc.SetKeyValue("use-push-cache", use_cache_.load());
      if (use_cache_.load() && cache) doc.SetKeyValue("cache-wks", cache->StatusSimpleString());
      return DocValue(std::move(doc));
    }
    default:
      return ostrel::Value(kMenu);
  }
}

ostrel::Value PlgExRedis::DoPage(const SuperValue& query) {
  SuperValue doc = myproj::wrapper::NewSVObject();
  if (query && query.IntByName("action", 0) == 1) {
    ReqDis();
    doc.SetKeyValue("code", static_cast<std::int64_t>(0));
    doc.SetKeyValue("msg", "请求断线成功!");
  } else {
    doc.SetKeyValue("action-1", "请求断线");
  }
  return DocValue(std::move(doc));
}

}  // namespace plg::zredis
