// "zredis.ex": configuration, the connection and its renewal, Redis subscriptions of local
// subscribers, and the receive task that hands messages to them.
#include "plg/zredis/plg_ex_redis.h"

#include <algorithm>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/basehelpers.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/log_record.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/strnum.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/app_vars.h"

namespace plg::zredis {
namespace {

using goutils::utils::GlobalLogger;
using goutils::utils::kLogInfo;
using goutils::utils::kLogWarn;

// How long a SUBSCRIBE may wait for the server's confirmation.
constexpr ostrel::Duration kAnswerTimeout = 3 * ostrel::kSecond;

}  // namespace

PlgExRedis::~PlgExRedis() {
  Shutdown();
}

ostrel::Error PlgExRedis::Close() {
  (void)PlgBase::Close();  // always succeeds
  Shutdown();
  return nullptr;
}

std::shared_ptr<PlgExRedis> PlgExRedis::Self() {
  return std::static_pointer_cast<PlgExRedis>(shared_from_this());
}

ostrel::Value PlgExRedis::Key() {
  return ostrel::Value(std::static_pointer_cast<ostrel::Object>(Self()));
}

ostrel::Error PlgExRedis::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  namespace gu = goutils::utils;
  bool reconnect = false;
  {
    ostrel::MutexLock lock(mu_);
    if (!warnlst_) warnlst_ = gu::NewSyncCycleList();
    if (!configured_.exchange(true)) redis_pool_size_.store(50);
    if (!monitor_send_) {
      monitor_send_ = gu::NewMonitorSpeedSizeRec();
      monitor_recv_ = gu::NewMonitorSpeedSizeRec();
      monitor_push_ = gu::NewMonitorSpeedSizeRec();
      for (const auto& m : {monitor_send_, monitor_recv_, monitor_push_})
        gu::DefaultMonitorCenter().AddMonitorRec(ostrel::Value(ostrel::ObjectRef(m)), m);
    }
    if (!cachewks_) {
      cachewks_ = std::make_shared<gu::MultiGroupTask>();
      cachewks_->ConfigWorkType(2);
      cachewks_->ConfigMinWork(3).ConfigMaxWork(5);
      cachewks_->Start();
    }
    if (conf.Exists("user")) {
      std::string v = ReplaceDollars(conf.StringByName("user", ""));
      reconnect |= v != redis_user_;
      redis_user_ = std::move(v);
    }
    if (conf.Exists("pass")) {
      std::string v = ReplaceDollars(conf.StringByName("pass", ""));
      reconnect |= v != redis_pass_;
      redis_pass_ = std::move(v);
    }
    if (conf.Exists("addr")) {
      std::string v =
          plgbase::ReplacePlaceholderForFileName(ReplaceDollars(conf.StringByName("addr", "")));
      reconnect |= v != redis_addr_;
      redis_addr_ = std::move(v);
    }
    if (conf.Exists("usecache"))
      use_cache_.store(gu::TryStrToBool(conf.StringByName("usecache", ""), false));
    if (conf.Exists("pool-size")) {
      const std::int64_t n = ostrel::StrToIntDef(conf.StringByName("pool-size", ""), 50);
      if (n != redis_pool_size_.load()) {
        redis_pool_size_.store(n);
        // A cache without workers would drop every publication.
        cachewks_->ConfigMaxWork(
            static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 1, 1 << 16)));
        reconnect = true;
      }
    }
    CheckDataEx();
  }
  if (reconnect) {
    if (ostrel::Error err = PostReconnect()) {
      GlobalLogger().Msgf(GetPlugID(), kLogWarn, "[%s]投递重连失败:%s", GetPlugID(),
                          ostrel::ErrText(err));
    }
  }
  return nullptr;
}

std::shared_ptr<goutils::utils::SubscribeCenter> PlgExRedis::CheckDataEx() {
  namespace gu = goutils::utils;
  if (data_ex_) return data_ex_;
  data_ex_ = std::make_shared<gu::SubscribeCenter>();
  data_ex_->Id = GetPlugID();
  std::weak_ptr<PlgExRedis> weak = Self();
  data_ex_->OnUnSubChannel = [weak](std::string_view topic, int count) {
    auto self = weak.lock();
    if (!self || count > 0 || topic == "*") return;
    // A refused post leaves the channel subscribed; the next subscriber finds it so.
    (void)gu::DefaultWorkers().Post(self->Key(), [weak, t = std::string(topic)] {
      if (auto s = weak.lock()) s->InnerUnSubscribeRedis(t);
    });
  };
  return data_ex_;
}

ostrel::Error PlgExRedis::PostReconnect() {
  std::weak_ptr<PlgExRedis> weak = Self();
  return goutils::utils::DefaultWorkers().Post(Key(), [weak] {
    auto self = weak.lock();
    if (!self || self->IsRelease()) return;
    self->ReqDis();
    self->InnerCheckConnect();
    self->ReSub();
  });
}

ostrel::Result<ostrel::Value> PlgExRedis::OnObjectNotify(const ostrel::Value&, int kind,
                                                         const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<myproj::wrapper::SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) Shutdown();
  return {ostrel::Value(), nullptr};
}

void PlgExRedis::Shutdown() {
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  {
    ostrel::MutexLock lock(mu_);
    for (const auto& m : {monitor_send_, monitor_recv_, monitor_push_})
      if (m)
        goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(
            ostrel::Value(ostrel::ObjectRef(m)));
    workers = cachewks_;
  }
  PlgBase::Release();
  ReqDis();
  handle_cv_.notify_all();
  if (workers) workers->Stop();
  std::jthread recv;
  {
    ostrel::MutexLock lock(thread_mu_);
    recv = std::move(recv_thread_);
  }
  // Released from one of its own deliveries, the task is joined by a background job once
  // it has returned; otherwise here, once the closed handle has ended it.
  sp::redis::JoinStopped(std::move(recv));
}

void PlgExRedis::ReqDis() {
  RedisClientRef clt;
  std::shared_ptr<sp::redis::RedisPatternStream> sub;
  {
    ostrel::MutexLock lock(mu_);
    clt = std::move(redisclt_);
    sub = std::move(redisclt_sub_);
  }
  if (sub) sub->Close();
  if (clt) clt->Close();
}

void PlgExRedis::InnerCheckConnect() {
  std::shared_ptr<sp::redis::RedisPatternStream> old_sub;
  std::string addr;
  {
    ostrel::MutexLock lock(mu_);
    if (redis_addr_.empty() || redisclt_) return;
    sp::redis::RedisOptions o;
    o.addr = redis_addr_;
    o.user = redis_user_;
    o.pass = redis_pass_;
    o.timeout = kAnswerTimeout;
    o.pool_size = static_cast<int>(std::max<std::int64_t>(1, redis_pool_size_.load()));
    redisclt_ = std::make_shared<sp::redis::RedisPool>(std::move(o));
    old_sub = std::move(redisclt_sub_);
    addr = redis_addr_;
  }
  if (old_sub) old_sub->Close();
  std::weak_ptr<PlgExRedis> weak = Self();
  goutils::utils::DefaultTimeWheel().AddTaskNextTime(
      ostrel::Value(),
      [weak, addr] {
        auto self = weak.lock();
        if (!self) return;
        RedisClientRef clt = self->Client();
        if (!clt) return;
        if (ostrel::Error err = clt->Ping()) {
          self->SetText(&Texts::last_warning,
                        ostrel::Sprintf("[%s]redis connect ping err:%s", ostrel::NowString(),
                                        ostrel::ErrText(err)));
          GlobalLogger().Msgf(self->GetPlugID(), kLogWarn,
                              "[%s]与Redis[%s]建立连接失败, PING err:%s", self->GetPlugID(), addr,
                              ostrel::ErrText(err));
        } else {
          GlobalLogger().Msgf(self->GetPlugID(), kLogInfo, "[%s]与Redis[%s]建立连接成功, PING成功",
                              self->GetPlugID(), addr);
        }
      },
      ostrel::Time::Now().Add(ostrel::kSecond));
}

std::shared_ptr<sp::redis::RedisPatternStream> PlgExRedis::CheckSubHandle() {
  std::shared_ptr<sp::redis::RedisPatternStream> sub;
  std::shared_ptr<goutils::utils::SyncCycleList> warn;
  {
    ostrel::MutexLock lock(mu_);
    warn = warnlst_;
    if (redisclt_) {
      if (!redisclt_sub_) {
        redisclt_sub_ = std::make_shared<sp::redis::RedisPatternStream>(redisclt_->Options());
        handle_cv_.notify_all();
      }
      sub = redisclt_sub_;
    }
  }
  if (!sub) {
    if (warn) warn->Push(ostrel::Sprintf("[%s]尚未分配redisclt", ostrel::NowString()));
    return nullptr;
  }
  CheckStartRecvTopic();
  return sub;
}

void PlgExRedis::ReSub() {
  std::vector<std::string> channels;
  redis_sub_kv_.Range([&](const ostrel::Value& k, const ostrel::Value&) {
    channels.push_back(k.AsString());
    return true;
  });
  if (channels.empty()) return;
  const std::shared_ptr<sp::redis::RedisPatternStream> sub = CheckSubHandle();
  if (!sub) return;
  // All in one request, waited for together: a server that is down costs the answer
  // time-out once, not once per channel. Channels not confirmed stay remembered and stay
  // on the handle, which subscribes them as soon as the server is back.
  for (const std::string& c : channels)
    sub->Subscribe(c);
  const auto until = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (const std::string& c : channels) {
    const auto left = std::max(until - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const ostrel::Error err =
        sub->WaitSubscribed(c, false, std::chrono::duration_cast<ostrel::Duration>(left));
    if (err) {
      PushWarn(
          ostrel::Sprintf("[%s]订阅[%s]失败:%s", ostrel::NowString(), c, ostrel::ErrText(err)));
    } else {
      redis_sub_kv_.Store(ostrel::Value(c), ostrel::Value(ostrel::Time::Now()));
    }
  }
}

bool PlgExRedis::InnerSubscribeRedis(const std::string& channel) {
  const std::shared_ptr<sp::redis::RedisPatternStream> sub = CheckSubHandle();
  if (!sub) return false;
  sub->Subscribe(channel);
  const ostrel::Error err = sub->WaitSubscribed(channel, false, kAnswerTimeout);
  if (err) {
    // Not remembered, so not on the handle either: a confirmation that comes later must not
    // leave a subscription that nothing would ever end.
    sub->Unsubscribe(channel);
    PushWarn(
        ostrel::Sprintf("[%s]订阅[%s]失败:%s", ostrel::NowString(), channel, ostrel::ErrText(err)));
    return false;
  }
  redis_sub_kv_.Store(ostrel::Value(channel), ostrel::Value(ostrel::Time::Now()));
  return true;
}

void PlgExRedis::PushWarn(std::string text) {
  std::shared_ptr<goutils::utils::SyncCycleList> warn;
  {
    ostrel::MutexLock lock(mu_);
    warn = warnlst_;
  }
  if (warn) warn->Push(std::move(text));
}

void PlgExRedis::InnerUnSubscribeRedis(const std::string& channel) {
  (void)redis_sub_kv_.RemoveEx(ostrel::Value(channel));  // may not be remembered: ended anyway
  std::shared_ptr<sp::redis::RedisPatternStream> sub;
  {
    ostrel::MutexLock lock(mu_);
    sub = redisclt_sub_;
  }
  if (sub) sub->Unsubscribe(channel);
}

void PlgExRedis::DispatchResult(std::string_view topic, const ostrel::Value& id, bool ok) {
  std::shared_ptr<goutils::utils::SubscribeCenter> center;
  {
    ostrel::MutexLock lock(mu_);
    center = data_ex_;
  }
  if (center) center->DispatchData(topic, id, ostrel::Value(), ostrel::Value(ok ? 1 : 0));
}

void PlgExRedis::SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                                  goutils::utils::SubscribeCallBack cb) {
  std::shared_ptr<goutils::utils::SubscribeCenter> center;
  {
    ostrel::MutexLock lock(mu_);
    center = CheckDataEx();
  }
  center->SubscribeChannel(topic, id, std::move(cb));
  std::weak_ptr<PlgExRedis> weak = Self();
  const ostrel::Error err =
      goutils::utils::DefaultWorkers().Post(Key(), [weak, t = std::string(topic), id] {
        auto self = weak.lock();
        if (!self) return;
        auto [at, found] = self->redis_sub_kv_.Load(ostrel::Value(t));
        if (found && at.kind() == ostrel::Kind::Time && !at.AsTime().IsZero()) {
          self->DispatchResult(t, id, true);
          return;
        }
        if (self->InnerSubscribeRedis(t)) {
          GlobalLogger().Msgf(self->GetPlugID(), kLogInfo, "[%s]订阅成功", t);
          self->DispatchResult(t, id, true);
        } else {
          GlobalLogger().Msgf(self->GetPlugID(), kLogInfo, "[%s]失败", t);
          self->DispatchResult(t, id, false);
          GlobalLogger().Msgf(self->GetPlugID(), kLogWarn, "[%s]订阅失败", t);
        }
      });
  if (err) {
    DispatchResult(topic, id, false);
    GlobalLogger().Msgf(GetPlugID(), kLogWarn, "[%s]投递订阅信息失败:%s", topic,
                        ostrel::ErrText(err));
  }
}

bool PlgExRedis::UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) {
  std::shared_ptr<goutils::utils::SubscribeCenter> center;
  {
    ostrel::MutexLock lock(mu_);
    center = data_ex_;
  }
  return center && center->UnsubscribeChannel(topic, id);
}

void PlgExRedis::CheckStartRecvTopic() {
  std::int32_t expected = 0;
  if (!recvpub_flag_.compare_exchange_strong(expected, 1)) return;
  ostrel::MutexLock lock(thread_mu_);
  if (IsRelease()) {
    recvpub_flag_.store(0);
    return;
  }
  // The task before this one has ended: it cleared the flag as its last step.
  if (recv_thread_.joinable()) recv_thread_.join();
  recv_thread_ = std::jthread([weak = std::weak_ptr<PlgExRedis>(Self())] { RecvLoop(weak); });
}

void PlgExRedis::RecvLoop(const std::weak_ptr<PlgExRedis>& weak) {
  // The task holds the plug-in only while it looks at it: the plug-in may go meanwhile, even
  // from a delivery of this task, and then the task ends.
  std::shared_ptr<sp::redis::RedisPatternStream> last;
  while (true) {
    std::shared_ptr<sp::redis::RedisPatternStream> sub;
    {
      const std::shared_ptr<PlgExRedis> self = weak.lock();
      if (!self) return;
      ostrel::MutexLock lock(self->mu_);
      // A reconnect makes a new handle; wait for it rather than polling.
      self->handle_cv_.wait_for(lock.Native(), std::chrono::seconds(1), [&] {
        self->mu_.AssertHeld();
        return self->IsRelease() || (self->redisclt_sub_ && self->redisclt_sub_ != last);
      });
      if (self->IsRelease()) {
        self->recvpub_flag_.store(0);
        return;
      }
      sub = self->redisclt_sub_;
    }
    if (!sub || sub == last) continue;
    last = sub;
    sub->Run([weak](std::string_view channel, std::string_view, const ostrel::Bytes& payload) {
      if (const std::shared_ptr<PlgExRedis> self = weak.lock()) self->OnMessage(channel, payload);
    });
  }
}

void PlgExRedis::OnMessage(std::string_view channel, const ostrel::Bytes& payload) {
  std::shared_ptr<goutils::utils::SubscribeCenter> center;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor;
  {
    ostrel::MutexLock lock(mu_);
    center = data_ex_;
    monitor = monitor_recv_;
    texts_.last_recv_t = ostrel::Time::Now();
    texts_.last_recv =
        ostrel::Sprintf("[%s][%s][%d]", ostrel::NowString(), channel, payload.size());
  }
  last_recv_workflag_.store(1);
  const auto start = std::chrono::steady_clock::now();
  if (monitor) monitor->Delta(static_cast<std::int64_t>(payload.size()));
  struct Done {
    PlgExRedis* self;
    std::string_view channel;
    const ostrel::Bytes& payload;
    std::chrono::steady_clock::time_point start;
    ~Done() {
      self->last_recv_workflag_.store(0);
      const auto took = std::chrono::steady_clock::now() - start;
      if (took > kSlowDelivery) {
        self->SetText(
            &Texts::last_warn_disp,
            ostrel::Sprintf(
                "[%s][%s]分发数据超时耗时:%d(ms), buf:%s", ostrel::NowString(), channel,
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                ostrel::BufToHexStr(
                    std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                    0, "")));
      }
    }
  } done{this, channel, payload, start};
  if (center)
    center->DispatchData(channel, ostrel::Value(), ostrel::Value(payload), ostrel::Value());
}

void PlgExRedis::SetText(std::string Texts::*field, std::string text) {
  ostrel::MutexLock lock(mu_);
  texts_.*field = std::move(text);
}

std::string PlgExRedis::GetText(std::string Texts::*field) const {
  ostrel::MutexLock lock(mu_);
  return texts_.*field;
}

std::string PlgExRedis::LastWarnRedis() const {
  return GetText(&Texts::last_warn_redis);
}
std::string PlgExRedis::LastWarnDisp() const {
  return GetText(&Texts::last_warn_disp);
}
std::string PlgExRedis::LastWarning() const {
  return GetText(&Texts::last_warning);
}

RedisClientRef PlgExRedis::Client() const {
  ostrel::MutexLock lock(mu_);
  return redisclt_;
}

std::shared_ptr<goutils::utils::MultiGroupTask> PlgExRedis::CacheWorkers() const {
  ostrel::MutexLock lock(mu_);
  return cachewks_;
}

int PlgExRedis::GetSubscribeCount() const {
  return redis_sub_kv_.Count();
}

int PlgExRedis::GetPushTopicCount(ostrel::Duration window) const {
  const ostrel::Time now = ostrel::Time::Now();
  return redis_push_history_.Map().CountFunc(
      [&](const ostrel::Value&, const ostrel::Value& v) { return now.Sub(v.AsTime()) < window; });
}

std::string PlgExRedis::GetPushTopic(ostrel::Duration window) const {
  const ostrel::Time now = ostrel::Time::Now();
  std::string out;
  redis_push_history_.Map().Range([&](const ostrel::Value& k, const ostrel::Value& v) {
    if (now.Sub(v.AsTime()) < window) {
      if (!out.empty()) out += ",";
      out += k.AsString();
    }
    return true;
  });
  return out;
}

ostrel::Result<ostrel::Value> CreatePlgExRedisFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgExRedis>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::zredis
