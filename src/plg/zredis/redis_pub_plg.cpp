// "zredis.pub": configuration, the publish step on the caller's thread or on per-topic
// workers, closing, and the status pages.
#include "plg/zredis/redis_pub_plg.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/anyvalue.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/strnum.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"
#include "plg/zredis/status_util.h"

namespace plg::zredis {

RedisPubPlg::~RedisPubPlg() {
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  {
    ostrel::MutexLock lock(mu_);
    workers = workers_;
  }
  if (workers) workers->Stop();
}

ostrel::Error RedisPubPlg::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  namespace gu = goutils::utils;
  if (!conf) return nullptr;
  std::shared_ptr<RedisInner> holder;
  {
    ostrel::MutexLock lock(mu_);
    if (!redis_inner_) redis_inner_ = std::make_shared<RedisInner>();
    if (!workers_) {
      workers_ = std::make_shared<gu::MultiGroupTask>();
      workers_->ConfigWorkType(2);
      workers_->ConfigMinWork(1).ConfigMaxWork(56);
      workers_->Start();
    }
    if (!monitor_send_) {
      monitor_send_ = gu::NewMonitorSpeedSizeRec();
      gu::DefaultMonitorCenter().AddMonitorRec(ostrel::Value(ostrel::ObjectRef(monitor_send_)),
                                               monitor_send_);
    }
    holder = redis_inner_;
  }
  pubsync_.store(gu::TryStrToBool(conf.StringByName("pub-sync", ""), true));
  if (holder->ReloadConf(&conf)) {
    holder->Close();
    holder->CheckNewClt();
    std::weak_ptr<RedisPubPlg> weak = std::static_pointer_cast<RedisPubPlg>(shared_from_this());
    PingAfterNewClient(holder, [weak](const std::string& addr, const ostrel::Error& err) {
      auto self = weak.lock();
      if (!self) return;
      ostrel::MutexLock lock(self->mu_);
      if (err) {
        self->last_ping_msg_ = ostrel::Sprintf("[%s]Reids(%s) PING err: %s", ostrel::NowString(),
                                               addr, ostrel::ErrText(err));
        lock.Unlock();
        self->LogWarnMessage("与Redis建立连接失败, PING err: %s", ostrel::ErrText(err));
      } else {
        self->last_ping_msg_ =
            ostrel::Sprintf("[%s]Reids(%s) PING succ", ostrel::NowString(), addr);
        lock.Unlock();
        self->LogInfoMessage("与Redis建立连接成功");
      }
    });
  }
  Messages().Ensure();
  plgbase::AddIdlePatrolItem(shared_from_this());
  return nullptr;
}

ostrel::Error RedisPubPlg::DispatchData(std::string_view topic, const ostrel::Value&,
                                        const ostrel::Value& data, const ostrel::Value&) {
  return Publish(topic, data);
}

int RedisPubPlg::Pub(std::string_view topic, int, const ostrel::Args& args) {
  return Publish(topic, args.empty() ? ostrel::Value() : args[0]) ? -1 : 1;
}

ostrel::Error RedisPubPlg::Publish(std::string_view topic, const ostrel::Value& value) {
  const ostrel::Value self(shared_from_this());
  if (pubsync_.load()) {
    ostrel::Error err = PublishStep(topic, value);
    goutils::utils::TryCallBack(value, self, err);
    return err;
  }
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  {
    ostrel::MutexLock lock(mu_);
    workers = workers_;
  }
  // A lent byte view is copied: the task outlives the call.
  ostrel::Value queued = value;
  if (value.kind() == ostrel::Kind::Bytes) {
    const ostrel::Bytes& b = value.AsBytes();
    queued = ostrel::Value(ostrel::Bytes::Copy(std::span<const std::uint8_t>(b.data(), b.size())));
  }
  std::weak_ptr<RedisPubPlg> weak = std::static_pointer_cast<RedisPubPlg>(shared_from_this());
  ostrel::Error err =
      workers ? workers->Post(ostrel::Value(std::string(topic)),
                              [weak, t = std::string(topic), queued] {
                                auto s = weak.lock();
                                if (!s) return;
                                const ostrel::Error e = s->PublishStep(t, queued);
                                goutils::utils::TryCallBack(queued, ostrel::Value(s), e);
                              })
              : ostrel::NewError("尚未建立连接");
  if (err) goutils::utils::TryCallBack(value, self, err);
  return err;
}

ostrel::Error RedisPubPlg::PublishStep(std::string_view topic, const ostrel::Value& value) {
  const std::shared_ptr<RedisInner> holder = Holder();
  const RedisClientRef clt = holder ? holder->Clt() : nullptr;
  if (!clt) return ostrel::NewError("尚未建立连接");
  if (value.IsNull()) return ostrel::NewError("数据为nil");
  auto [buf, ok] = goutils::utils::TryGetBuf(value);
  if (!ok) return ostrel::NewError("未知的数据");
  auto [n, err] = clt->Publish(topic, std::span<const std::uint8_t>(buf.data(), buf.size()));
  ostrel::MutexLock lock(mu_);
  if (err) {
    last_pub_warn_ =
        ostrel::Sprintf("[%s]topic:%s, err:%s", ostrel::NowString(), topic, ostrel::ErrText(err));
    return err;
  }
  if (monitor_send_) monitor_send_->Delta(static_cast<std::int64_t>(buf.size()));
  pub_topic_lst_.Touch(std::string(topic), ostrel::Time::Now());
  return nullptr;
}

ostrel::Error RedisPubPlg::Close() {
  std::shared_ptr<RedisInner> holder;
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor;
  {
    ostrel::MutexLock lock(mu_);
    holder = std::move(redis_inner_);
    workers = workers_;
    monitor = std::move(monitor_send_);
  }
  if (holder) holder->Close();
  (void)PlgBase::Close();  // always succeeds
  if (monitor)
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(
        ostrel::Value(ostrel::ObjectRef(monitor)));
  plgbase::RemovePatrolItem(shared_from_this());
  // Queued publications fail with "尚未建立连接" and report it to their values.
  if (workers) workers->Stop();
  return nullptr;
}

std::shared_ptr<RedisInner> RedisPubPlg::Holder() const {
  ostrel::MutexLock lock(mu_);
  return redis_inner_;
}

std::string RedisPubPlg::LastPubWarn() const {
  ostrel::MutexLock lock(mu_);
  return last_pub_warn_;
}

std::string RedisPubPlg::LastPingMsg() const {
  ostrel::MutexLock lock(mu_);
  return last_ping_msg_;
}

plgnet::HookResult RedisPubPlg::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  WriteStatus(rec, StatusValue(QueryOf(rec)), true);
  return {};
}

ostrel::Value RedisPubPlg::StatusValue(const myproj::wrapper::SuperValue& query) {
  const std::int64_t type = query ? query.IntByName("type", 0) : 0;
  if (type == 98) return ostrel::Value(MsgList());
  if (type == 2) return TopicList(pub_topic_lst_.Map(), query);
  if (type != 99)
    return ostrel::Value(
        "<div><a href=\"status?type=99\">status</a></div>"
        "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>");
  myproj::wrapper::SuperValue doc = myproj::wrapper::NewSVObject();
  const std::shared_ptr<RedisInner> holder = Holder();
  if (const RedisClientRef clt = holder ? holder->Clt() : nullptr) {
    const sp::redis::RedisPoolStats st = clt->Stats();
    doc.SetKeyValue("redis-addr", clt->Options().addr);
    doc.SetKeyValue("redis-pool-status", ostrel::Sprintf("idle/total :%d/%d", st.idle, st.open));
  }
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor;
  {
    ostrel::MutexLock lock(mu_);
    doc.SetKeyValue("last-disp-warn", last_pub_warn_);
    doc.SetKeyValue("last-ping", last_ping_msg_);
    workers = workers_;
    monitor = monitor_send_;
  }
  doc.SetKeyValue("monitor-send", monitor ? monitor->Info() : "");
  doc.SetKeyValue("pub-sync", pubsync_.load());
  doc.SetKeyValue("workers", workers ? workers->StatusSimpleString() : "");
  doc.SetKeyValue("now", ostrel::NowString());
  return ostrel::Value(std::make_shared<myproj::wrapper::SuperValue>(std::move(doc)));
}

ostrel::Result<ostrel::Value> CreateRedisPubPlgFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<RedisPubPlg>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::zredis
