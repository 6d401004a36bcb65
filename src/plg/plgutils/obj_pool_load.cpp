// The object pool's configuration, its loads of the object list from a URL or the local file
// (full or delta, on a cron schedule), the cache file and closing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "MyProj/PrjHttpClt/http_clt.h"
#include "goutils/utils/cron.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/escape.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/files.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/host_paths.h"
#include "ostrel/mask.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "plg/plgnet/console_access.h"
#include "plg/plgnet/inner_http.h"
#include "plg/plgutils/app_vars_plg.h"
#include "plg/plgutils/data_file.h"
#include "plg/plgutils/obj_pool.h"
#include "plg/zredis/redis_inner.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr std::string_view kLastUpTime = "$lastuptime$";

// The text of a key, when the key is present and its text not empty.
bool PoolConfText(const SuperValue& conf, std::string_view key, std::string& out) {
  if (!conf.Exists(key)) return false;
  out = conf.StringByName(key, "");
  return !out.empty();
}

}  // namespace

ObjStoragePlg::ObjStoragePlg(std::string id)
    : PlgBase(std::move(id)),
      clock_(&ostrel::SystemClock()),
      patrol_(nullptr),
      sess_obj_cnt_(std::make_shared<std::atomic<std::int32_t>>(0)) {
  objects_.Store(std::make_shared<const std::vector<PojoRef>>());
}

ObjStoragePlg::~ObjStoragePlg() = default;

void ObjStoragePlg::ConfigClock(ostrel::Clock& clock, ostrel::gotask::PatrolTask* patrol) {
  clock_ = &clock;
  patrol_ = patrol;
}

ostrel::Error ObjStoragePlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  auto self = std::static_pointer_cast<ObjStoragePlg>(PlgBase::shared_from_this());
  std::weak_ptr<ObjStoragePlg> weak = self;
  Messages().Ensure();
  zredis::RedisInner* redis = nullptr;
  std::shared_ptr<plgnet::InnerHttp> http;
  bool changed = false;
  bool token_missing = false;
  {
    ostrel::MutexLock lock(mu_);
    if (!configured_) {
      configured_ = true;
      redis_op_ = std::make_unique<zredis::RedisInner>();
      cron_ = goutils::utils::NewCron(*clock_);
      notify_ex_ = plgbase::NewInnerEx();
      inner_http_ = plgnet::NewInnerHttp(self);
    }
    (void)notify_ex_->ReloadConf(plgbase::ConfMember(conf, "notify-ex"));  // always succeeds
    redis = redis_op_.get();
    http = inner_http_;
    const std::int64_t secs = conf.AsInt64("timeout-secs", 60);
    release_timeout_ = std::chrono::seconds(secs < 1 ? 60 : secs);
    std::string token;
    token_digest_ = PoolConfText(conf, "api-token", token) ? plgnet::SecretDigest(token) : "";
    token_missing = token_digest_.empty();
    allow_insecure_url_ = conf.AsInt64("allow-insecure-url", 0) == 1;
    std::string url;
    if (PoolConfText(conf, "url", url)) {
      url = goutils::utils::ReplacePlaceholder(url, "$$", "$$");
      if (url.ends_with('/')) url.pop_back();
      changed = changed || url != url_;
      url_ = std::move(url);
    }
    std::string file;
    if (PoolConfText(conf, "local-file", file)) {
      changed = changed || file != localfile_;
      localfile_ = std::move(file);
    }
  }
  match_cycle_.store(static_cast<std::int8_t>(conf.AsInt64("match-cycle", 0) & 0xFF));
  (void)redis->ReloadConf(plgbase::ConfMember(conf, "redis").get());  // changes need no new client
  if (!redis->RedisAddr().empty()) {
    (void)redis->CheckGetClt();  // a missing client shows in the ping below
    if (ostrel::Error err = redis->Ping()) {
      LogWarnMessage("redis ping %s err:%s", redis->ConnString(), ostrel::ErrText(err));
    } else {
      LogInfoMessage("redis ping ok, %s", redis->ConnString());
    }
  }
  if (token_missing) {
    LogWarnMessage("未配置api-token, get/ping/release接口允许匿名访问");
  }
  (void)http->ReloadConf(&conf);  // always succeeds
  RegisterApis();
  if (conf.Exists("reload-cron-exp")) ApplySchedule(conf.StringByName("reload-cron-exp", ""));
  if (changed) ReloadData(true);
  ostrel::gotask::PatrolTask& patrol = patrol_ ? *patrol_ : ostrel::gotask::DefaultPatrolTask();
  // A full command queue leaves the previous entry; the next configuration adds it again.
  (void)patrol.AddTask(Value(ostrel::ObjectRef(self)), std::chrono::seconds(10),
                       [weak](const Value&, const ostrel::Args&) {
                         auto pool = weak.lock();
                         if (!pool) return;
                         // A full queue skips this patrol run; the next one comes.
                         (void)goutils::utils::DefaultWorkersExecutor().Post(
                             Value(pool->GetPlugID()), [weak] {
                               if (auto p = weak.lock()) p->PatrolOffline();
                             });  // a full queue waits for the next patrol
                       });
  std::int64_t zero = 0;
  startup_ns_.compare_exchange_strong(zero, Now().UnixNano());
  return nullptr;
}

void ObjStoragePlg::RegisterApis() {
  std::weak_ptr<ObjStoragePlg> weak =
      std::static_pointer_cast<ObjStoragePlg>(PlgBase::shared_from_this());
  auto http = InnerHttpOf();
  if (!http) return;
  using Handler = void (ObjStoragePlg::*)(myproj::prjhttputils::HttpRec&);
  // The token is checked on the request head, before any body is read.
  plgnet::JSONApiOptions options;
  options.admit = [weak](myproj::prjhttputils::HttpRec& rec) {
    auto self = weak.lock();
    return !self || self->Admit(rec);
  };
  for (auto [name, fn] :
       {std::pair<const char*, Handler>{"get", &ObjStoragePlg::onHttpGet},
        std::pair<const char*, Handler>{"ping", &ObjStoragePlg::onHttpPing},
        std::pair<const char*, Handler>{"release", &ObjStoragePlg::onHttpRelease}}) {
    Handler handler = fn;
    http->CheckRegisterJSONApi(
        name,
        [weak, handler](myproj::prjhttputils::HttpRec& rec) {
          if (auto self = weak.lock()) {
            (self.get()->*handler)(rec);
          } else {
            rec.ResponseJSONValues("code", -1, "msg", "插件已经释放!");
          }
        },
        options);
  }
}

void ObjStoragePlg::ApplySchedule(const std::string& exp) {
  std::weak_ptr<ObjStoragePlg> weak =
      std::static_pointer_cast<ObjStoragePlg>(PlgBase::shared_from_this());
  std::string refused, next;
  {
    ostrel::MutexLock lock(mu_);
    if (exp == cron_exp_ || !cron_) return;
    if (sch_) sch_->Stop();
    sch_.reset();
    cron_exp_ = exp;
    auto [sch, err] = cron_->AddSchedule(exp, [weak] {
      if (auto self = weak.lock()) self->OnCron();
    });
    if (err) {
      if (sch) sch->Stop();
      refused = ostrel::ErrText(err);
    } else {
      sch_ = sch;
      next = goutils::utils::DateTimeString3(sch->GetNextTime());
    }
  }
  if (!refused.empty()) {
    LogWarnMessage("时间表达式异常:%s, err:%s", exp, refused);
  } else {
    LogWarnMessage("定时任务开启，下次执行时间:%s", next);
  }
}

void ObjStoragePlg::OnCron() {
  const ostrel::Time now = Now();
  std::string last, next;
  bool frequent = false;
  {
    ostrel::MutexLock lock(mu_);
    if (!lastreloadt_.IsZero() && now.Sub(lastreloadt_) < std::chrono::seconds(10)) {
      frequent = true;
      last = ostrel::DateTimeString2(lastreloadt_);
      last_warn_ =
          ostrel::Sprintf("[%s]corn频繁执行?, lastreloadt:%s", ostrel::DateTimeString2(now), last);
      if (sch_) next = goutils::utils::DateTimeString3(sch_->GetNextTime());
    } else {
      lastreloadt_ = now;
    }
  }
  if (frequent) {
    if (!next.empty()) LogWarnMessage("corn频繁执行?, lastreloadt:%s, nexttime:%s", last, next);
    return;
  }
  std::weak_ptr<ObjStoragePlg> weak =
      std::static_pointer_cast<ObjStoragePlg>(PlgBase::shared_from_this());
  // A full queue drops this run; the schedule comes again.
  (void)goutils::utils::DefaultWorkersExecutor().Post(
      Value(ostrel::ObjectRef(PlgBase::shared_from_this())), [weak] {
        if (auto self = weak.lock()) self->ReloadData(false);
      });
}

void ObjStoragePlg::SetLastWarn(std::string text) {
  ostrel::MutexLock lock(mu_);
  last_warn_ = std::move(text);
}

void ObjStoragePlg::ReloadData(bool full) {
  ostrel::MutexLock loading(load_mu_);
  const ostrel::Time t0 = Now();
  std::string file, url, lastup_stamp;
  bool insecure = false;
  {
    ostrel::MutexLock lock(mu_);
    last_reload_msg_ = ostrel::Sprintf("[%s]开始进行重载", ostrel::DateTimeString2(t0));
    file = localfile_;
    url = url_;
    insecure = allow_insecure_url_;
    if (!lastuptime_reload_.IsZero()) lastup_stamp = ostrel::DateTimeString2(lastuptime_reload_);
  }
  std::string local;
  ostrel::RegisterHostPath(file);
  if (!file.empty() && ostrel::FileIsExists(file)) {
    auto [text, err] = ReadDataFile(file);
    if (err) {
      LogWarnMessage("读取文件异常:%s, file:%s", ostrel::ErrText(err), file);
    } else {
      local = std::move(text);
    }
  }
  std::string data;
  bool fetched = false;
  std::string shown_url;
  if (!url.empty()) {
    std::string stamp = "1980-01-01 00:00:00";
    if (!full && !lastup_stamp.empty()) stamp = lastup_stamp;
    if (url.find(kLastUpTime) == std::string::npos) {
      full = true;
    } else {
      url = ostrel::ReplaceAll(url, kLastUpTime, goutils::utils::EscapeExUrl(stamp, 3));
    }
    shown_url = ostrel::MaskSecrets(url);
    {
      ostrel::MutexLock lock(mu_);
      last_reloadurl_ = shown_url;
    }
    ostrel::Error err = CheckFetchUrl(url, insecure);
    std::string body;
    if (!err) {
      auto fetched_body = myproj::prjhttpclt::GetUrl(url);
      body = std::move(fetched_body.value);
      err = fetched_body.err;
    }
    if (err) {
      const std::string warn = ostrel::Sprintf(
          "获取数据异常:%s, url:%s", ostrel::MaskSecrets(ostrel::ErrText(err)), shown_url);
      SetLastWarn(warn);
      LogWarnMessage("%s", warn);
    }
    if (!body.empty()) {
      if (!full || body != local) {
        data = std::move(body);
        fetched = true;
      } else {
        data = local;
      }
    } else {
      data = local;
    }
  } else {
    data = local;
  }
  bool applied_step = false;
  std::int64_t n = 0;
  if (data.empty()) {
    SetLastWarn("数据不存在");
  } else if (objectlst_.Count() == 0 || fetched || full) {
    applied_step = true;
    n = ReloadDatalist(data, full);
    if (n > 0) {
      if (full && fetched && !file.empty()) {
        if (ostrel::Error err = WriteLocalFile(file, data)) {
          LogWarnMessage("写入文件异常:%s, file:%s", ostrel::ErrText(err), file);
        }
      }
      ostrel::MutexLock lock(mu_);
      lastuptime_reload_ = t0.Add(-std::chrono::seconds(60));
    }
  }
  const std::string took = goutils::utils::DurationStr(Now().Sub(t0));
  const std::string now = ostrel::DateTimeString2(Now());
  const int objects = objectlst_.Count();
  ostrel::MutexLock lock(mu_);
  if (applied_step) {
    last_reload_msg_ =
        ostrel::Sprintf("[%s]帐号进行了重载, 成功加载:%d, 有效账号:%d，耗时:%s, url:%s", now,
                        n < 0 ? 0 : n, objects, took, last_reloadurl_);
  } else {
    last_reload_msg_ = ostrel::Sprintf("[%s]帐号数据未发生变化，有效账号:%d，耗时:%s, url:%s", now,
                                       objects, took, last_reloadurl_);
  }
}

std::int64_t ObjStoragePlg::ReloadDatalist(const std::string& data, bool full) {
  const std::string now = ostrel::DateTimeString2(Now());
  {
    ostrel::MutexLock lock(mu_);
    last_data_ = data;
  }
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(data);
  if (err || !doc) {
    SetLastWarn(ostrel::Sprintf("[%s]数据解析异常:%s, 忽略加载", now,
                                err ? ostrel::ErrText(err) : std::string("empty")));
    return -1;
  }
  SuperValue rows = *doc;
  if (rows.IsObject() && rows.AsInt64("code", 0) == -1) {
    const std::string msg = rows.Exists("msg") ? rows.StringByName("msg", "") : data;
    SetLastWarn(ostrel::Sprintf("[%s]数据源返回错误:%s", now, msg));
    return -1;
  }
  if (rows.IsObject()) {
    auto list = rows.ValueByName("list");
    if (!list) {
      SetLastWarn(ostrel::Sprintf("[%s]list为nil, 忽略加载", now));
      return -1;
    }
    rows = *list;
  }
  if (!rows.IsArray()) {
    SetLastWarn(ostrel::Sprintf("[%s]list非法的数组对象, 忽略加载", now));
    return -1;
  }
  std::int64_t count = 0;
  bool added = false;
  rows.Range([&](std::string_view, SuperValue& row) {
    const std::string id = row.StringByName("id", "");
    if (id.empty()) return true;
    bool made = false;
    LoadPojo(id, true, made)->ReloadData(row);
    added = added || made;
    ++count;
    return true;
  });
  // The selection sees the new objects once, after the whole list.
  if (added) PublishObjects();
  if (full) {
    auto objects = objects_.Load();
    bool removed = false;
    for (const PojoRef& p : *objects) {
      ostrel::WriterLock lock(p->lk);
      if (p->loadflag == 0) {
        // A removed object also refuses leases, so a selection that still holds it skips it.
        p->State.store(0);
        if (p->UsageNum.load() == 0) {
          objectlst_.Remove(p->Id);
          removed = true;
        }
      }
      p->loadflag = 0;
    }
    if (removed) PublishObjects();
  }
  return count;
}

void ObjStoragePojo::ReloadData(const SuperValue& row) {
  ostrel::WriterLock lock(lk);
  State.store(static_cast<std::int8_t>(row.AsInt64("state", 1) & 0xFF));
  match_partial.Store(std::make_shared<const std::string>(row.StringByName("matchpartial", "")));
  Num.store(row.AsInt64("num", 1));
  Data.reset();
  DataStr.clear();
  if (auto data = row.ValueByName("data")) {
    if (data->IsObject()) {
      Data = data->CloneCache(false);
      DataStr = data->AsJSONStringEx(false, true);
    } else {
      DataStr = data->String();
      if (!DataStr.empty()) {
        auto [parsed, err] = myproj::wrapper::NewSVFromBuf(DataStr);
        if (!err && parsed) Data = *parsed;
      }
    }
  }
  loadflag = 1;
}

ostrel::Error ObjStoragePlg::WriteLocalFile(const std::string& file, std::string_view body) {
  if (ostrel::Error err = ostrel::ForceCreateFilePath(file)) return err;
  // Fetched accounts are for the owner only: a new file of mode 0600 replaces the old one.
  ostrel::RegisterHostPath(file);
  ostrel::RegisterHostPath(file + ".tmp");
  return ostrel::ReplaceFile(file, body);
}

ostrel::Error ObjStoragePlg::Close() {
  std::shared_ptr<goutils::utils::CronSchedule> sch;
  std::shared_ptr<goutils::utils::Cron> cron;
  std::shared_ptr<plgnet::InnerHttp> http;
  zredis::RedisInner* redis = nullptr;
  {
    ostrel::MutexLock lock(mu_);
    sch = std::move(sch_);
    cron = std::move(cron_);
    http = inner_http_;
    redis = redis_op_.get();
    cron_exp_.clear();
  }
  if (sch) sch->Stop();
  if (cron) cron->Stop();
  if (http) http->Release();
  if (redis) redis->Close();
  (void)PlgBase::Close();  // always succeeds
  ostrel::gotask::PatrolTask& patrol = patrol_ ? *patrol_ : ostrel::gotask::DefaultPatrolTask();
  (void)patrol.DelTask(Value(ostrel::ObjectRef(PlgBase::shared_from_this())));  // as in ReloadConf
  return nullptr;
}

std::string ObjStoragePlg::LastWarn() const {
  ostrel::MutexLock lock(mu_);
  return last_warn_;
}

std::string ObjStoragePlg::LastReloadMsg() const {
  ostrel::MutexLock lock(mu_);
  return last_reload_msg_;
}

std::string ObjStoragePlg::LastReloadUrl() const {
  ostrel::MutexLock lock(mu_);
  return last_reloadurl_;
}

std::shared_ptr<plgnet::InnerHttp> ObjStoragePlg::InnerHttpOf() const {
  ostrel::MutexLock lock(mu_);
  return inner_http_;
}

ostrel::Result<Value> CreateObjStoragePlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<ObjStoragePlg>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
