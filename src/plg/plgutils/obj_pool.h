// "utils.objstorage": a pool of objects (accounts) leased to client sessions that ping to keep
// them, loaded from a URL or a file and served over a JSON HTTP API.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MyProj/wrapper/reload_conf.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/ring_strlist.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/clock.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace goutils::utils {
class Cron;
class CronSchedule;
}  // namespace goutils::utils
namespace ostrel::gotask {
class PatrolTask;
}  // namespace ostrel::gotask
namespace plg::plgnet {
class InnerHttp;
}  // namespace plg::plgnet
namespace plg::zredis {
class RedisInner;
}  // namespace plg::zredis

namespace plg::plgutils {

// Ping (kind 1) and release (kind 2) of a lease, offered by the pool and its remote adapter.
class IOperaAction {
 public:
  virtual ~IOperaAction() = default;
  virtual ostrel::Error OperaAction(int kind, const ostrel::Args& args) = 0;
};

class ObjStoragePlg;

// One client session; shared by the object holding it, the session list and its maker.
class ObjStorageSession {
 public:
  ObjStorageSession(std::shared_ptr<std::atomic<std::int32_t>> alive, std::string id);
  ~ObjStorageSession();
  ObjStorageSession(const ObjStorageSession&) = delete;
  ObjStorageSession& operator=(const ObjStorageSession&) = delete;

  const std::string SessionId;
  // Set before the record is shared, read-only afterwards.
  std::string RequestData;
  std::string Match;
  std::string RequestUser;
  ostrel::Time StartTime;

  std::string ObjectID() const;
  void SetObjectID(std::string id);
  std::string PingData() const;
  void SetPingData(std::string data);
  ostrel::Time LastTime() const;
  void SetLastTime(ostrel::Time t);

 private:
  const std::shared_ptr<std::atomic<std::int32_t>> alive_;
  mutable ostrel::Mutex mu_;
  std::string object_id_ PEX_GUARDED_BY(mu_);
  std::string ping_data_ PEX_GUARDED_BY(mu_);
  ostrel::Time last_time_ PEX_GUARDED_BY(mu_);
};
using SessionRef = std::shared_ptr<ObjStorageSession>;

// The trace of one get in progress over HTTP.
class DebugStepSession : public ostrel::Object {
 public:
  DebugStepSession(std::string id, ostrel::Time start) : id(std::move(id)), startt(start) {}
  const std::string id;
  const ostrel::Time startt;

  void SetRequestStr(std::string text);
  std::string RequestStr() const;
  void SetStep(std::string step);
  std::string Step() const;

 private:
  mutable ostrel::Mutex mu_;
  std::string requeststr_ PEX_GUARDED_BY(mu_);
  std::string debugstep_ PEX_GUARDED_BY(mu_);
};

// One pooled object. The selection reads the atomics without the lock; every change is made
// under the write lock.
class ObjStoragePojo {
 public:
  ObjStoragePojo(std::string id, ObjStoragePlg* owner);

  const std::string Id;
  ObjStoragePlg* const Owner;
  static constexpr std::int64_t Sn = 0;
  mutable ostrel::SharedMutex lk;

  std::atomic<std::int8_t> State{0};
  std::atomic<std::int64_t> Num{0};
  std::atomic<std::int64_t> UsageNum{0};
  // Whole seconds of ObjectGetT and the block time in Unix nanoseconds (0: not blocked).
  std::atomic<std::int64_t> get_sec{ostrel::Time().Unix()};
  std::atomic<std::int64_t> block_ns{0};
  ostrel::AtomicSnapshot<const std::string> match_partial{std::make_shared<const std::string>()};
  const std::shared_ptr<goutils::utils::RingStrlist> RequestUserlst;

  std::optional<myproj::wrapper::SuperValue> Data PEX_GUARDED_BY(lk);
  std::string DataStr PEX_GUARDED_BY(lk);
  std::map<std::string, SessionRef> SessionMap PEX_GUARDED_BY(lk);
  std::string RequestData PEX_GUARDED_BY(lk);
  std::string ReleaseReason PEX_GUARDED_BY(lk);
  ostrel::Time BlockT PEX_GUARDED_BY(lk);
  ostrel::Time ObjectGetT PEX_GUARDED_BY(lk);
  std::int64_t ObjectGetTimes PEX_GUARDED_BY(lk) = 0;
  std::int8_t loadflag PEX_GUARDED_BY(lk) = 0;

  std::string MatchPartial() const { return *match_partial.Load(); }
  // The block time when set and not before now, else the zero time.
  ostrel::Time GetBlockT(ostrel::Time now) const;
  // A deep copy of the data, none without data.
  std::optional<myproj::wrapper::SuperValue> GetObjectData() const;
  // Applies one list row: "id", "state", "matchpartial", "num", "data".
  void ReloadData(const myproj::wrapper::SuperValue& row);
  void SetBlockT(ostrel::Time t) PEX_REQUIRES(lk);
};
using PojoRef = std::shared_ptr<ObjStoragePojo>;

// The objects ordered by (whole seconds of the last lease, id), so a selection walks from the
// longest-idle object and usually stops at the first instead of scanning the whole pool.
class ObjLeaseIndex {
 public:
  // Replaces the contents by the objects, each at its current lease second.
  void Reset(const std::vector<PojoRef>& objects);
  // Moves the object to its new lease second; nothing for an object no longer indexed.
  void Moved(const ObjStoragePojo& pojo, std::int64_t sec);
  // Calls visit(pojo) in order until it returns false. visit must not lease or reload.
  template <class F>
  void Walk(F&& visit) {
    ostrel::MutexLock lock(mu_);
    for (const Entry& e : order_) {
      if (!visit(e.pojo)) return;
    }
  }

 private:
  struct Entry {
    std::int64_t sec;
    PojoRef pojo;
  };
  struct Before {
    bool operator()(const Entry& a, const Entry& b) const;
  };
  using Order = std::set<Entry, Before>;
  ostrel::Mutex mu_;
  Order order_ PEX_GUARDED_BY(mu_);
  std::unordered_map<const ObjStoragePojo*, Order::iterator> where_ PEX_GUARDED_BY(mu_);
};

class ObjStoragePlg final : public plgbase::PlgBase,
                            public myproj::wrapper::IReloadConf,
                            public goutils::utils::IGetValue,
                            public IOperaAction,
                            public plgnet::IHttpStatus {
 public:
  explicit ObjStoragePlg(std::string id);
  ~ObjStoragePlg() override;

  // The clock of leases, patrols and schedules and the patrol loop; before the first
  // configuration (tests drive both by hand).
  void ConfigClock(ostrel::Clock& clock, ostrel::gotask::PatrolTask* patrol);

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Kind 1: lease; the request document completed with "id" and "data", or an error value.
  ostrel::Value GetValue(int kind, const ostrel::Args& args) override;
  // Kind 1 ping, kind 2 release.
  ostrel::Error OperaAction(int kind, const ostrel::Args& args) override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  // Stops the schedule, withdraws the API paths, closes Redis and the base, ends the patrol.
  ostrel::Error Close() override;

  ostrel::Result<PojoRef> ObjectGet(const SessionRef& sess, DebugStepSession& step);
  ostrel::Result<PojoRef> ObjectGet2(const SessionRef& sess, DebugStepSession& step);
  bool TryLock(ObjStoragePojo& pojo, const SessionRef& sess);
  ostrel::Result<SessionRef> ObjectPing(const std::string& sess_id, const std::string& obj_id);
  void ObjectRelease(const std::string& sess_id, const std::string& obj_id,
                     const std::string& reason, std::int64_t block_secs);

  SessionRef newSession(std::string id);
  SessionRef checkGetSession(const std::string& id, bool create);
  PojoRef checkGetPojo(const std::string& id, bool create);
  std::shared_ptr<DebugStepSession> checkGetDebugStepSession(const std::string& id, bool create);
  void RemoveUserPojo(const std::string& id);
  void checkStat();
  // One run of the offline patrol: releases posted for silent sessions, then checkStat.
  void PatrolOffline();

  // One load (full or delta) and one list.
  void ReloadData(bool full);
  std::int64_t ReloadDatalist(const std::string& data, bool full);

  // The three API handlers.
  void onHttpGet(myproj::prjhttputils::HttpRec& rec);
  void onHttpPing(myproj::prjhttputils::HttpRec& rec);
  void onHttpRelease(myproj::prjhttputils::HttpRec& rec);

  std::int32_t OnlineCnt() const { return onlinecnt_.load(); }
  std::int32_t SessObjCnt() const { return sess_obj_cnt_->load(); }
  std::int32_t MaxOnline() const;
  int ObjectCount() const { return objectlst_.Count(); }
  int SessionCount() const { return sesslst_.Count(); }
  int TaskCount() const { return tasklst_.Count(); }
  std::string LastWarn() const;
  std::string LastReloadMsg() const;
  std::string LastReloadUrl() const;
  std::shared_ptr<plgnet::InnerHttp> InnerHttpOf() const;
  ostrel::Time Now() const { return clock_->Now().Local(); }

 private:
  // The lease step of TryLock under the object's write lock, already held.
  void LeaseLocked(ObjStoragePojo& pojo, const SessionRef& sess, ostrel::Time now)
      PEX_REQUIRES(pojo.lk);
  // The object of the id (made when missing with create); `made` tells whether it is new.
  PojoRef LoadPojo(const std::string& id, bool create, bool& made);
  // The objects for the selection, rebuilt when the list changes.
  void PublishObjects();
  bool InStartupWindow(ostrel::Time now) const;
  ostrel::Error GetReq(myproj::wrapper::SuperValue& req, DebugStepSession& step);
  ostrel::Error PingReq(myproj::wrapper::SuperValue& req);
  ostrel::Error ReleaseReq(myproj::wrapper::SuperValue& req);
  void ApplySchedule(const std::string& exp);
  void OnCron();
  void SetLastWarn(std::string text);
  // Whether the request may use the API (the bearer token when one is set); answers a
  // refusal itself.
  bool Admit(myproj::prjhttputils::HttpRec& rec);
  void RegisterApis();
  ostrel::Error WriteLocalFile(const std::string& file, std::string_view body);
  // Status pages.
  void StatusObjects(plgnet::PlgHttpRec& rec);
  void StatusSessions(plgnet::PlgHttpRec& rec);
  void StatusTasks(plgnet::PlgHttpRec& rec);
  void Status99(plgnet::PlgHttpRec& rec);

  ostrel::Clock* clock_;
  ostrel::gotask::PatrolTask* patrol_;
  std::atomic<std::int32_t> onlinecnt_{0};
  const std::shared_ptr<std::atomic<std::int32_t>> sess_obj_cnt_;
  mutable ostrel::Mutex stat_mu_;
  int stat_doy_ PEX_GUARDED_BY(stat_mu_) = 0;
  std::int32_t max_online_ PEX_GUARDED_BY(stat_mu_) = 0;
  std::atomic<std::int8_t> match_cycle_{0};
  ostrel::ConcurrentMap<std::string, PojoRef> objectlst_;
  ostrel::ConcurrentMap<std::string, SessionRef> sesslst_;
  // Session ids whose get is under way: the duplicate test and the lease are one step.
  ostrel::ConcurrentMap<std::string, bool> pending_gets_;
  ostrel::ConcurrentMap<std::string, std::shared_ptr<DebugStepSession>> tasklst_;
  ostrel::AtomicSnapshot<const std::vector<PojoRef>> objects_;
  ostrel::Mutex objects_mu_;  // rebuilds of objects_ and lease_order_ one at a time
  ObjLeaseIndex lease_order_;
  std::atomic<std::int64_t> startup_ns_{0};  // 0 until the first configuration ends

  mutable ostrel::Mutex mu_;
  bool configured_ PEX_GUARDED_BY(mu_) = false;
  std::unique_ptr<zredis::RedisInner> redis_op_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgnet::InnerHttp> inner_http_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerEx> notify_ex_ PEX_GUARDED_BY(mu_);
  ostrel::Duration release_timeout_ PEX_GUARDED_BY(mu_) = std::chrono::seconds(60);
  std::string url_ PEX_GUARDED_BY(mu_);
  bool allow_insecure_url_ PEX_GUARDED_BY(mu_) = false;
  std::string last_reloadurl_ PEX_GUARDED_BY(mu_);
  std::string localfile_ PEX_GUARDED_BY(mu_);
  std::string last_warn_ PEX_GUARDED_BY(mu_);
  std::string last_reload_msg_ PEX_GUARDED_BY(mu_);
  std::string last_data_ PEX_GUARDED_BY(mu_);
  std::string token_digest_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::Cron> cron_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::CronSchedule> sch_ PEX_GUARDED_BY(mu_);
  std::string cron_exp_ PEX_GUARDED_BY(mu_);
  ostrel::Time lastreloadt_ PEX_GUARDED_BY(mu_);
  ostrel::Time lastuptime_reload_ PEX_GUARDED_BY(mu_);
  // Loads run one at a time.
  ostrel::Mutex load_mu_;
};

ostrel::Result<ostrel::Value> CreateObjStoragePlgFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
