// The object pool's leases: gets by id and by selection, pings, releases, the registries of
// objects, sessions and gets in progress, the offline patrol and the daily statistics.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "goutils/utils/default_executors.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/timeutil.h"
#include "plg/plgutils/obj_pool.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr auto kAttachWindow = std::chrono::seconds(60);
constexpr auto kPingLimit = std::chrono::seconds(60);

std::string DupSessionText(const std::string& sid) {
  return ostrel::Sprintf("[%s]已经获取了一个对象，SESSIONID是否重复?", sid);
}

SuperValue NullDoc() {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf("null");
  (void)err;  // a literal that always parses
  return *doc;
}

// Removes the session id from the gets under way when the get ends.
class PendingGet {
 public:
  PendingGet(ostrel::ConcurrentMap<std::string, bool>& map, std::string sid)
      : map_(map), sid_(std::move(sid)) {}
  ~PendingGet() { map_.Remove(sid_); }
  PendingGet(const PendingGet&) = delete;
  PendingGet& operator=(const PendingGet&) = delete;

 private:
  ostrel::ConcurrentMap<std::string, bool>& map_;
  std::string sid_;
};

}  // namespace

// --- records ---

ObjStorageSession::ObjStorageSession(std::shared_ptr<std::atomic<std::int32_t>> alive,
                                     std::string id)
    : SessionId(std::move(id)), alive_(std::move(alive)) {
  alive_->fetch_add(1);
}

ObjStorageSession::~ObjStorageSession() {
  alive_->fetch_sub(1);
}

std::string ObjStorageSession::ObjectID() const {
  ostrel::MutexLock lock(mu_);
  return object_id_;
}
void ObjStorageSession::SetObjectID(std::string id) {
  ostrel::MutexLock lock(mu_);
  object_id_ = std::move(id);
}
std::string ObjStorageSession::PingData() const {
  ostrel::MutexLock lock(mu_);
  return ping_data_;
}
void ObjStorageSession::SetPingData(std::string data) {
  ostrel::MutexLock lock(mu_);
  ping_data_ = std::move(data);
}
ostrel::Time ObjStorageSession::LastTime() const {
  ostrel::MutexLock lock(mu_);
  return last_time_;
}
void ObjStorageSession::SetLastTime(ostrel::Time t) {
  ostrel::MutexLock lock(mu_);
  last_time_ = t;
}

void DebugStepSession::SetRequestStr(std::string text) {
  ostrel::MutexLock lock(mu_);
  requeststr_ = std::move(text);
}
std::string DebugStepSession::RequestStr() const {
  ostrel::MutexLock lock(mu_);
  return requeststr_;
}
void DebugStepSession::SetStep(std::string step) {
  ostrel::MutexLock lock(mu_);
  debugstep_ = std::move(step);
}
std::string DebugStepSession::Step() const {
  ostrel::MutexLock lock(mu_);
  return debugstep_;
}

ObjStoragePojo::ObjStoragePojo(std::string id, ObjStoragePlg* owner)
    : Id(std::move(id)), Owner(owner), RequestUserlst(goutils::utils::NewRingStrlist(20)) {}

ostrel::Time ObjStoragePojo::GetBlockT(ostrel::Time now) const {
  ostrel::ReaderLock lock(lk);
  if (BlockT.IsZero() || BlockT.Before(now)) return ostrel::Time();
  return BlockT;
}

std::optional<SuperValue> ObjStoragePojo::GetObjectData() const {
  ostrel::ReaderLock lock(lk);
  if (!Data) return std::nullopt;
  return Data->CloneCache(false);
}

void ObjStoragePojo::SetBlockT(ostrel::Time t) {
  BlockT = t;
  block_ns.store(t.IsZero() ? 0 : t.UnixNano());
}

// --- registries ---

SessionRef ObjStoragePlg::newSession(std::string id) {
  return std::make_shared<ObjStorageSession>(sess_obj_cnt_, std::move(id));
}

SessionRef ObjStoragePlg::checkGetSession(const std::string& id, bool create) {
  if (!create) return sesslst_.Get(id, nullptr);
  return sesslst_
      .LoadOrStoreFunc2(
          id, [&] { return newSession(id); }, nullptr)
      .first;
}

PojoRef ObjStoragePlg::checkGetPojo(const std::string& id, bool create) {
  bool made = false;
  PojoRef pojo = LoadPojo(id, create, made);
  if (made) PublishObjects();
  return pojo;
}

PojoRef ObjStoragePlg::LoadPojo(const std::string& id, bool create, bool& made) {
  made = false;
  if (!create) return objectlst_.Get(id, nullptr);
  auto [pojo, loaded] = objectlst_.LoadOrStoreFunc2(
      id, [&] { return std::make_shared<ObjStoragePojo>(id, this); }, nullptr);
  made = !loaded;
  return pojo;
}

std::shared_ptr<DebugStepSession> ObjStoragePlg::checkGetDebugStepSession(const std::string& id,
                                                                          bool create) {
  if (!create) return tasklst_.Get(id, nullptr);
  return tasklst_
      .LoadOrStoreFunc2(
          id, [&] { return std::make_shared<DebugStepSession>(id, Now()); }, nullptr)
      .first;
}

void ObjStoragePlg::RemoveUserPojo(const std::string& id) {
  if (objectlst_.RemoveEx(id)) PublishObjects();
}

void ObjStoragePlg::PublishObjects() {
  ostrel::MutexLock lock(objects_mu_);
  std::vector<PojoRef> all;
  all.reserve(static_cast<std::size_t>(objectlst_.Count()));
  objectlst_.Range([&](const std::string&, const PojoRef& p) {
    all.push_back(p);
    return true;
  });
  lease_order_.Reset(all);
  objects_.Store(std::make_shared<const std::vector<PojoRef>>(std::move(all)));
}

bool ObjStoragePlg::InStartupWindow(ostrel::Time now) const {
  const std::int64_t start = startup_ns_.load();
  if (start == 0) return false;
  return now.UnixNano() - start < std::chrono::nanoseconds(kAttachWindow).count();
}

// --- get ---

Value ObjStoragePlg::GetValue(int kind, const ostrel::Args& args) {
  if (kind != 1) return Value();
  auto doc = myproj::wrapper::GetSVFromArgs(args);
  if (!doc) return Value(ostrel::NewError("缺少参数"));
  std::shared_ptr<DebugStepSession> step;
  if (args.size() > 1) step = args[1].As<DebugStepSession>();
  if (!step) step = std::make_shared<DebugStepSession>("", Now());
  if (ostrel::Error err = GetReq(*doc, *step)) return Value(err);
  return Value(doc);
}

ostrel::Error ObjStoragePlg::GetReq(SuperValue& req, DebugStepSession& step) {
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return ostrel::NewError("缺少sessionid参数");
  // A second get of the session while this one runs is a duplicate as well.
  if (pending_gets_.LoadOrStore(sid, true).second) return ostrel::NewError(DupSessionText(sid));
  PendingGet pending(pending_gets_, sid);
  if (sesslst_.Contain(sid)) return ostrel::NewError(DupSessionText(sid));
  const ostrel::Time now = Now();
  if (InStartupWindow(now)) return ostrel::NewError("首次启动60秒内无法获取对象, 请稍等");
  SessionRef sess = newSession(sid);
  sess->SetObjectID(req.StringByName("id", ""));
  sess->StartTime = now;
  sess->SetLastTime(now);
  sess->RequestData = req.StringByName("requestdata", "");
  sess->Match = req.StringByName("match", "");
  sess->RequestUser = req.StringByName("requestuser", "");
  PojoRef pojo;
  if (!sess->ObjectID().empty()) {
    step.SetStep("ObjectGet");
    auto [got, err] = ObjectGet(sess, step);
    if (err) return err;
    pojo = std::move(got);
  } else {
    step.SetStep("ObjectGet2");
    auto [got, err] = ObjectGet2(sess, step);
    if (err) return err;
    pojo = std::move(got);
    req.SetKeyValue("id", pojo->Id);
  }
  auto data = pojo->GetObjectData();
  req.SetKeyValue("data", data ? *data : NullDoc());
  return nullptr;
}

ostrel::Result<PojoRef> ObjStoragePlg::ObjectGet(const SessionRef& sess, DebugStepSession& step) {
  const std::string id = sess->ObjectID();
  PojoRef pojo = objectlst_.Get(id, nullptr);
  if (!pojo) return {nullptr, ostrel::NewError("获取失败:对象不存在")};
  step.SetStep(ostrel::Sprintf("trylock：%s", id));
  if (!TryLock(*pojo, sess)) return {nullptr, ostrel::NewError("获取失败:对象")};
  return {pojo, nullptr};
}

ostrel::Result<PojoRef> ObjStoragePlg::ObjectGet2(const SessionRef& sess, DebugStepSession& step) {
  const std::int64_t now_ns = Now().UnixNano();
  const bool by_user = match_cycle_.load() == 0 && !sess->RequestUser.empty();
  const bool by_match = !sess->Match.empty();
  // The order is (user recency, match preference, Sn, get time, id). The index walks by get
  // time and id, so the first object of each (recency, match) group is that group's best and
  // the walk ends once the best possible group is reached: a user absent from the object's
  // ring (-1) and a matching text.
  const std::pair<int, int> floor{by_user ? -1 : 0, 0};
  std::vector<const ObjStoragePojo*> refused;  // taken by another session meanwhile
  for (;;) {
    PojoRef pojo;
    std::pair<int, int> best;
    lease_order_.Walk([&](const PojoRef& p) {
      if (p->State.load() != 1) return true;
      const std::int64_t block = p->block_ns.load();
      if (block != 0 && block > now_ns) return true;
      const std::int64_t num = p->Num.load();
      if (num > 0 && p->UsageNum.load() >= num) return true;
      int unmatched = 0;
      if (by_match) {
        auto partial = p->match_partial.Load();
        if (!partial->empty() && partial->find(sess->Match) == std::string::npos) return true;
        unmatched = partial->empty() ? 1 : 0;
      }
      const int age = by_user ? p->RequestUserlst->IndexLastWrite(sess->RequestUser) : 0;
      const std::pair<int, int> group{age, unmatched};
      if (pojo && !(group < best)) return true;
      if (std::find(refused.begin(), refused.end(), p.get()) != refused.end()) return true;
      pojo = p;
      best = group;
      return best != floor;
    });
    if (!pojo) return {nullptr, ostrel::NewError("没有可用账号")};
    step.SetStep(ostrel::Sprintf("TryLock:%s", pojo->Id));
    if (TryLock(*pojo, sess)) {
      sess->SetObjectID(pojo->Id);
      return {pojo, nullptr};
    }
    refused.push_back(pojo.get());
  }
}

bool ObjStoragePlg::TryLock(ObjStoragePojo& pojo, const SessionRef& sess) {
  const ostrel::Time now = Now();
  ostrel::WriterLock lock(pojo.lk);
  const std::int64_t num = pojo.Num.load();
  if (pojo.State.load() != 1 || (num != 0 && pojo.UsageNum.load() >= num)) return false;
  LeaseLocked(pojo, sess, now);
  return true;
}

void ObjStoragePlg::LeaseLocked(ObjStoragePojo& pojo, const SessionRef& sess, ostrel::Time now) {
  pojo.UsageNum.fetch_add(1);
  pojo.ObjectGetTimes++;
  pojo.ObjectGetT = now;
  pojo.get_sec.store(now.Unix());
  lease_order_.Moved(pojo, now.Unix());
  pojo.SessionMap[sess->SessionId] = sess;
  pojo.RequestData = sess->RequestData;
  if (!sess->RequestUser.empty()) pojo.RequestUserlst->CheckWrite(sess->RequestUser);
  onlinecnt_.fetch_add(1);
  sesslst_.Set(sess->SessionId, sess);
}

// --- ping and release ---

ostrel::Error ObjStoragePlg::OperaAction(int kind, const ostrel::Args& args) {
  if (kind != 1 && kind != 2) return nullptr;
  auto doc = myproj::wrapper::GetSVFromArgs(args);
  if (!doc) return ostrel::NewError("非法的参数");
  return kind == 1 ? PingReq(*doc) : ReleaseReq(*doc);
}

ostrel::Error ObjStoragePlg::PingReq(SuperValue& req) {
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return ostrel::NewError("参数异常:SessionID为空");
  const std::string oid = req.StringByName("id", "");
  if (oid.empty()) return ostrel::NewError("参数异常:对象ID为空");
  auto [sess, err] = ObjectPing(sid, oid);
  if (sess) sess->SetPingData(req.StringByName("data", ""));
  return err;
}

ostrel::Result<SessionRef> ObjStoragePlg::ObjectPing(const std::string& sess_id,
                                                     const std::string& obj_id) {
  if (startup_ns_.load() == 0) return {nullptr, nullptr};
  PojoRef pojo = objectlst_.Get(obj_id, nullptr);
  if (!pojo) return {nullptr, ostrel::Errorf("对象不存在, %s", obj_id)};
  if (pojo->State.load() != 1) return {nullptr, ostrel::Errorf("对象不可用, %s", obj_id)};
  const ostrel::Time now = Now();
  ostrel::WriterLock lock(pojo->lk);
  if (auto it = pojo->SessionMap.find(sess_id); it != pojo->SessionMap.end()) {
    it->second->SetLastTime(now);
    return {it->second, nullptr};
  }
  if (InStartupWindow(now)) {
    // A client of the previous run re-attaches to its object.
    const std::int64_t num = pojo->Num.load();
    if (pojo->State.load() == 1 && (num == 0 || pojo->UsageNum.load() < num)) {
      SessionRef sess = newSession(sess_id);
      sess->SetObjectID(obj_id);
      sess->StartTime = now;
      sess->SetLastTime(now);
      LeaseLocked(*pojo, sess, now);
      return {sess, nullptr};
    }
  }
  return {nullptr, ostrel::Errorf("SESSION已经下线, %s:%s", obj_id, sess_id)};
}

ostrel::Error ObjStoragePlg::ReleaseReq(SuperValue& req) {
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return ostrel::NewError("sessionid为空");
  const std::string oid = req.StringByName("id", "");
  if (oid.empty()) return ostrel::NewError("期望账号类型为空");
  const std::string reason = req.StringByName("reason", "");
  std::int64_t block = req.AsInt64("block-secs", -1);
  if (block == -1 && reason.find("[不可用]") != std::string::npos) block = 60;
  ObjectRelease(sid, oid, reason, block);
  return nullptr;
}

void ObjStoragePlg::ObjectRelease(const std::string& sess_id, const std::string& obj_id,
                                  const std::string& reason, std::int64_t block_secs) {
  PojoRef pojo = objectlst_.Get(obj_id, nullptr);
  if (!pojo) {
    LogWarnMessage("未查询到指定对象[%s]信息", obj_id);
    return;
  }
  const ostrel::Time now = Now();
  bool released = false;
  {
    ostrel::WriterLock lock(pojo->lk);
    sesslst_.Remove(sess_id);
    if (auto it = pojo->SessionMap.find(sess_id); it != pojo->SessionMap.end()) {
      if (!it->second->RequestUser.empty()) {
        pojo->RequestUserlst->CheckWrite(it->second->RequestUser);
      }
      if (block_secs == 0) {
        pojo->SetBlockT(ostrel::Time());
      } else if (block_secs > 0) {
        pojo->SetBlockT(now.Add(std::chrono::seconds(block_secs)));
      }
      pojo->ReleaseReason = ostrel::Sprintf("%s:%s", ostrel::DateTimeString2(now), reason);
      pojo->SessionMap.erase(it);
      pojo->UsageNum.fetch_sub(1);
      onlinecnt_.fetch_sub(1);
      released = true;
    }
  }
  if (released) {
    LogInfoMessage("[%s][%s]释放对象, reason:%s", sess_id, obj_id, reason);
  } else {
    LogWarnMessage("释放异常, err: %s不在对象Session列表%s中, reason:%s", sess_id, obj_id, reason);
  }
}

// --- patrol and statistics ---

void ObjStoragePlg::PatrolOffline() {
  const ostrel::Time now = Now();
  auto objects = objects_.Load();
  const Value key(GetPlugID());
  std::weak_ptr<ObjStoragePlg> weak =
      std::static_pointer_cast<ObjStoragePlg>(PlgBase::shared_from_this());
  for (const PojoRef& p : *objects) {  // never null: made with the plug-in
    if (p->UsageNum.load() <= 0) continue;
    std::vector<std::string> silent;
    {
      ostrel::ReaderLock lock(p->lk);
      for (const auto& [sid, sess] : p->SessionMap) {
        if (now.Sub(sess->LastTime()) > kPingLimit) silent.push_back(sid);
      }
    }
    for (const std::string& sid : silent) {
      const std::string oid = p->Id;
      // A full queue leaves the session for the next patrol.
      (void)goutils::utils::DefaultWorkersExecutor().Post(key, [weak, sid, oid] {
        if (auto self = weak.lock()) self->ObjectRelease(sid, oid, "超时未收到PING", -1);
      });
    }
  }
  checkStat();
}

void ObjStoragePlg::checkStat() {
  const ostrel::Time now = Now();
  const int doy = now.YearDay();
  std::int32_t reported = 0;
  {
    ostrel::MutexLock lock(stat_mu_);
    if (doy == stat_doy_) return;
    reported = max_online_;
    stat_doy_ = doy;
    max_online_ = onlinecnt_.load();
  }
  if (reported > 0) LogWarnMessage("%s:max-online:%d", goutils::utils::DateString(now), reported);
}

std::int32_t ObjStoragePlg::MaxOnline() const {
  ostrel::MutexLock lock(stat_mu_);
  return max_online_;
}

}  // namespace plg::plgutils
