// The object pool's JSON HTTP API: "get", "ping" and "release" under its prefix, admitted by
// the bearer token when one is configured.
#include "MyProj/PrjHttpUtils/httprec.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/unicode.h"
#include "plg/plgnet/console_access.h"
#include "plg/plgutils/obj_pool.h"

namespace plg::plgutils {

using myproj::prjhttputils::HttpRec;
using myproj::wrapper::SuperValue;

namespace {

// Ends the get's trace when the handler ends.
class TaskEntry {
 public:
  TaskEntry(ostrel::ConcurrentMap<std::string, std::shared_ptr<DebugStepSession>>& map,
            std::string id)
      : map_(map), id_(std::move(id)) {}
  ~TaskEntry() { map_.Remove(id_); }
  TaskEntry(const TaskEntry&) = delete;
  TaskEntry& operator=(const TaskEntry&) = delete;

 private:
  ostrel::ConcurrentMap<std::string, std::shared_ptr<DebugStepSession>>& map_;
  std::string id_;
};

// The reply to a request without its session id or object id (errcode 101); false then.
bool HasIds(HttpRec& rec, std::string& sid, std::string* oid) {
  sid = rec.QryAsString("sessionid", "");
  if (sid.empty()) {
    rec.ResponseJSONValues("code", -1, "errcode", 101, "msg", "缺少sessionid");
    return false;
  }
  if (oid == nullptr) return true;
  *oid = rec.QryAsString("id", "");
  if (oid->empty()) {
    rec.ResponseJSONValues("code", -1, "errcode", 101, "msg", "缺少对象id");
    return false;
  }
  return true;
}

}  // namespace

bool ObjStoragePlg::Admit(HttpRec& rec) {
  std::string digest;
  {
    ostrel::MutexLock lock(mu_);
    digest = token_digest_;
  }
  if (digest.empty()) return true;
  std::string auth = rec.ReqR ? rec.ReqR->header.Get("Authorization") : std::string();
  std::string_view given;
  if (auth.size() > 7 && ostrel::EqualFold(std::string_view(auth).substr(0, 7), "Bearer ")) {
    given = std::string_view(auth).substr(7);
  }
  if (!given.empty() && plgnet::SameDigest(plgnet::SecretDigest(given), digest)) return true;
  if (rec.RespW) {
    rec.RespW->Header().Set("WWW-Authenticate", "Bearer realm=\"objstorage\"");
    rec.RespW->Header().Set("Content-Type", "application/json");
    rec.RespW->WriteHeader(401);
  }
  rec.ResponseJSONValues("code", -1, "errcode", 401, "msg", "unauthorized");
  return false;
}

void ObjStoragePlg::onHttpGet(HttpRec& rec) {
  const std::string id = ostrel::Sprintf("%s-%d", goutils::utils::DateTimeIDString(Now()),
                                         goutils::utils::NewObjectDNA64());
  auto step = checkGetDebugStepSession(id, true);
  TaskEntry entry(tasklst_, id);
  std::string sid;
  if (!HasIds(rec, sid, nullptr)) return;
  SuperValue req = *rec.Req;
  req.SetKeyValue("sessionid", sid);
  req.SetKeyValue("id", rec.QryAsString("id", ""));
  req.SetKeyValue("match", rec.QryAsString("match", ""));
  step->SetRequestStr(req.AsJSONStringEx(false, false));
  if (ostrel::Error err = GetReq(req, *step)) {
    LogWarnMessage("获取失败:%s, req:%s", ostrel::ErrText(err), req.AsJSONStringEx(false, false));
    rec.ResponseJSONValues("code", -1, "errcode", 102, "msg", ostrel::ErrText(err));
    return;
  }
  req.SetKeyValue("code", 0);
  rec.ResponseJSONValues(req);
}

void ObjStoragePlg::onHttpPing(HttpRec& rec) {
  std::string sid, oid;
  if (!HasIds(rec, sid, &oid)) return;
  SuperValue req = *rec.Req;
  req.SetKeyValue("sessionid", sid);
  req.SetKeyValue("id", oid);
  if (ostrel::Error err = PingReq(req)) {
    rec.ResponseJSONValues("code", -1, "errcode", 102, "msg", ostrel::ErrText(err));
    return;
  }
  rec.ResponseJSONValues("code", 0);
}

void ObjStoragePlg::onHttpRelease(HttpRec& rec) {
  std::string sid, oid;
  if (!HasIds(rec, sid, &oid)) return;
  SuperValue req = *rec.Req;
  req.SetKeyValue("sessionid", sid);
  req.SetKeyValue("id", oid);
  req.SetKeyValue("reason", rec.QryAsString("reason", ""));
  if (ostrel::Error err = ReleaseReq(req)) {
    rec.ResponseJSONValues("code", -1, "msg", ostrel::ErrText(err));
    return;
  }
  rec.ResponseJSONValues("code", 0);
}

}  // namespace plg::plgutils
