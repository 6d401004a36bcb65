// The object pool's status page: objects, sessions, gets in progress, the last list, the
// message list, the status record and the menu.
#include <algorithm>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgutils/obj_pool.h"
#include "plg/zredis/redis_inner.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
namespace phu = myproj::prjhttputils;

namespace {

bool Has(const std::string& text, const std::string& search) {
  return search.empty() || text.find(search) != std::string::npos;
}

// The list as a compact JSON array with "json" 1, else as an HTML table.
void ReplyList(plgnet::PlgHttpRec& rec, const SuperValue& list) {
  const std::string json = list.AsJSONStringEx(false, false);
  if (rec.QryAsInt("json", 0) == 1) {
    rec.ResponseJSONValues({ostrel::Value(json)});
  } else {
    phu::JSON2Table(rec.RespW, "", json);
  }
}

// Whether another entry fits: the first always does.
bool Room(std::int64_t taken, std::int64_t n) {
  return taken == 0 || taken < n;
}

}  // namespace

void ObjStoragePlg::StatusObjects(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  const std::int64_t n = rec.QryAsInt("n", 100);
  struct Row {
    std::int64_t usage;
    PojoRef pojo;
    std::string data;
  };
  std::vector<Row> rows;
  // Held for the loop: a range over `*objects_.Load()` drops the pointer before it runs.
  const auto objects = objects_.Load();
  for (const PojoRef& p : *objects) {
    std::string data;
    {
      ostrel::ReaderLock lock(p->lk);
      data = p->DataStr;
    }
    if (Has(p->Id, search) || Has(data, search)) {
      rows.push_back({p->UsageNum.load(), p, std::move(data)});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.usage != b.usage ? a.usage > b.usage : a.pojo->Id < b.pojo->Id;
  });
  const ostrel::Time now = Now();
  SuperValue list = myproj::wrapper::NewSVArray();
  std::int64_t sn = 0;
  for (const Row& r : rows) {
    if (!Room(sn, n)) break;
    ObjStoragePojo& p = *r.pojo;
    const ostrel::Time block = p.GetBlockT(now);
    ostrel::ReaderLock lock(p.lk);
    list.AppendObject()
        .SetKeyValue("sn", ++sn)
        .SetKeyValue("id", p.Id)
        .SetKeyValue("usage",
                     ostrel::Sprintf("%d/%d/%d", p.UsageNum.load(), p.Num.load(), p.ObjectGetTimes))
        .SetKeyValue("state", static_cast<std::int64_t>(p.State.load()))
        .SetKeyValue("data", ostrel::MaskSecrets(r.data))
        .SetKeyValue("match-partial", p.MatchPartial())
        .SetKeyValue("block-t", ostrel::DateTimeString2(block))
        .SetKeyValue("gettimes", ostrel::Sprintf("%d[%s]", p.ObjectGetTimes,
                                                 ostrel::DateTimeString2(p.ObjectGetT)))
        .SetKeyValue("lastreason", p.ReleaseReason)
        .SetKeyValue("requestuser", p.RequestUserlst->Join(","));
  }
  ReplyList(rec, list);
}

void ObjStoragePlg::StatusSessions(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  const std::int64_t n = rec.QryAsInt("n", 100);
  std::vector<SessionRef> sessions;
  sesslst_.Range([&](const std::string&, const SessionRef& s) {
    if (Has(s->ObjectID(), search) || Has(s->SessionId, search) || Has(s->RequestData, search)) {
      sessions.push_back(s);
    }
    return true;
  });
  std::sort(sessions.begin(), sessions.end(), [](const SessionRef& a, const SessionRef& b) {
    const std::string ao = a->ObjectID(), bo = b->ObjectID();
    if (ao != bo) return ao < bo;
    if (!a->StartTime.Equal(b->StartTime)) return a->StartTime.Before(b->StartTime);
    return a->SessionId < b->SessionId;
  });
  SuperValue list = myproj::wrapper::NewSVArray();
  std::int64_t sn = 0;
  for (const SessionRef& s : sessions) {
    if (!Room(sn, n)) break;
    PojoRef pojo = objectlst_.Get(s->ObjectID(), nullptr);
    list.AppendObject()
        .SetKeyValue("sn", ++sn)
        .SetKeyValue("sessionid", s->SessionId)
        .SetKeyValue("objectid", s->ObjectID())
        .SetKeyValue("starttime", ostrel::DateTimeString2(s->StartTime))
        .SetKeyValue("lasttime", ostrel::DateTimeString2(s->LastTime()))
        .SetKeyValue("requestdata", s->RequestData)
        .SetKeyValue("match", s->Match)
        .SetKeyValue("pingdata", s->PingData())
        .SetKeyValue("pojo-match-partial", pojo ? pojo->MatchPartial() : std::string());
  }
  ReplyList(rec, list);
}

void ObjStoragePlg::StatusTasks(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  const std::int64_t n = rec.QryAsInt("n", 100);
  std::vector<std::shared_ptr<DebugStepSession>> tasks;
  tasklst_.Range([&](const std::string&, const std::shared_ptr<DebugStepSession>& t) {
    if (Has(t->RequestStr(), search)) tasks.push_back(t);
    return true;
  });
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  SuperValue list = myproj::wrapper::NewSVArray();
  std::int64_t sn = 0;
  for (const auto& t : tasks) {
    if (!Room(sn, n)) break;
    list.AppendObject()
        .SetKeyValue("sn", ++sn)
        .SetKeyValue("sessionid", t->id)
        .SetKeyValue("starttime", ostrel::DateTimeString2(t->startt))
        .SetKeyValue("requestdata", t->RequestStr())
        .SetKeyValue("debugstep", t->Step());
  }
  ReplyList(rec, list);
}

void ObjStoragePlg::Status99(plgnet::PlgHttpRec& rec) {
  SuperValue s = myproj::wrapper::NewSVObject();
  std::string redis, url, reload_msg, last_warn;
  {
    ostrel::MutexLock lock(mu_);
    redis = redis_op_ ? redis_op_->StatusString() : "未配置";
    url = ostrel::MaskSecrets(url_);
    reload_msg = last_reload_msg_;
    last_warn = last_warn_;
  }
  s.SetKeyValue("sess_obj_cnt", SessObjCnt())
      .SetKeyValue("online", OnlineCnt())
      .SetKeyValue("peek-online", MaxOnline())
      .SetKeyValue("sesslst", SessionCount())
      .SetKeyValue("taskcnt", TaskCount())
      .SetKeyValue("redis-ops", redis)
      .SetKeyValue("account-cnt", ObjectCount())
      .SetKeyValue("url", url)
      .SetKeyValue("reload-msg", reload_msg)
      .SetKeyValue("last-warn", last_warn)
      .SetKeyValue("now", ostrel::DateTimeString2(Now()));
  if (rec.QryAsInt("json", 0) == 1) {
    rec.ResponseJSONValues({ostrel::Value(s.AsJSONStringEx(false, true))});
  } else {
    phu::JSON2TableRec(rec.RespW, "", s.AsJSONStringEx(false, false));
  }
}

plgnet::HookResult ObjStoragePlg::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 1:
      StatusObjects(rec);
      break;
    case 2:
      StatusSessions(rec);
      break;
    case 3: {
      const auto objects = objects_.Load();
      for (const PojoRef& p : *objects)
        p->RequestUserlst->Reset();
      rec.ResponseText("OK");
      break;
    }
    case 4:
      StatusTasks(rec);
      break;
    case 97: {
      std::string data;
      {
        ostrel::MutexLock lock(mu_);
        data = last_data_;
      }
      rec.ResponseText(ostrel::MaskSecrets(data));
      break;
    }
    case 98:
      if (auto list = MsgList()) rec.ResponseSyncListNEx(*list);
      break;
    case 99:
      Status99(rec);
      break;
    default: {
      std::string page;
      for (auto [href, caption] :
           {std::pair{"status?type=99", "status"},
            std::pair{"status?type=98&n=100&searchval=", "msglist"},
            std::pair{"status?type=97", "lastdata"},
            std::pair{"status?type=1&n=100&selflag=-1&searchval=", "lst"},
            std::pair{"status?type=2&n=100&selflag=-1&searchval=", "sesslst"},
            std::pair{"status?type=3", "resetRequestUsers"},
            std::pair{"status?type=4&n=100&selflag=-1&searchval=", "tasklst"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      if (rec.RespW) rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      rec.ResponseBuf(page);
    }
  }
  return {};
}

}  // namespace plg::plgutils
