// "zredis.sub": configuration and its subscription changes, the delivery loop and the
// status pages.
#include "plg/zredis/redis_sub_plg.h"

#include <algorithm>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "plg/zredis/status_util.h"

namespace plg::zredis {

std::vector<std::string> SplitChannels(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    if (item.find_first_not_of(" \t\r\n") != std::string_view::npos) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

RedisSubPlg::~RedisSubPlg() {
  (void)Close();  // always succeeds
}

void RedisSubPlg::StopHandle(RedisPSubRef handle, std::jthread loop) {
  if (handle) handle->Close();
  sp::redis::JoinStopped(std::move(loop));
}

ostrel::Error RedisSubPlg::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  namespace gu = goutils::utils;
  if (!conf) return nullptr;
  std::shared_ptr<RedisInner> holder;
  {
    ostrel::MutexLock lock(mu_);
    output_topic_trim_prefix_ = conf.StringByName("ouptput-topic-trimprefix", "");
  }
  (void)ReloadOutputConf(plgbase::ConfMember(conf, "output"));  // a bad peer shows in status
  {
    ostrel::MutexLock lock(mu_);
    if (!redis_inner_) redis_inner_ = std::make_shared<RedisInner>();
    if (!monitor_recv_) {
      monitor_recv_ = gu::NewMonitorSpeedSizeRec();
      gu::DefaultMonitorCenter().AddMonitorRec(ostrel::Value(ostrel::ObjectRef(monitor_recv_)),
                                               monitor_recv_);
    }
    holder = redis_inner_;
  }
  bool renewed = false;
  if (holder->ReloadConf(&conf)) {
    RedisPSubRef old;
    std::jthread loop;
    {
      ostrel::MutexLock lock(mu_);
      old = std::move(reids_sub_);
      loop = std::move(sub_loop_);
    }
    StopHandle(std::move(old), std::move(loop));
    holder->Close();
    holder->CheckNewClt();
    std::weak_ptr<RedisSubPlg> weak = std::static_pointer_cast<RedisSubPlg>(shared_from_this());
    PingAfterNewClient(holder, [weak](const std::string& addr, const ostrel::Error& err) {
      auto self = weak.lock();
      if (!self) return;
      std::string msg = err ? ostrel::Sprintf("[%s]Reids(%s) PING err: %s", ostrel::NowString(),
                                              addr, ostrel::ErrText(err))
                            : ostrel::Sprintf("[%s]Reids(%s) PING succ", ostrel::NowString(), addr);
      {
        ostrel::MutexLock lock(self->mu_);
        self->last_ping_msg_ = std::move(msg);
      }
      if (err) {
        self->LogWarnMessage("与Redis建立连接失败, PING err: %s", ostrel::ErrText(err));
      } else {
        self->LogInfoMessage("与Redis建立连接成功");
      }
    });
    renewed = true;
  }
  const std::string list = ReplaceDollars(conf.StringByName("sub-channels", ""));
  RedisPSubRef handle;
  std::string old_list;
  bool changed = false;
  {
    ostrel::MutexLock lock(mu_);
    changed = list != sublst_ || renewed;
    old_list = sublst_;
    handle = reids_sub_;
    if (changed) sublst_ = list;
  }
  if (changed) {
    const std::vector<std::string> now = SplitChannels(list);
    if (!old_list.empty() && !renewed && handle) {
      for (const std::string& p : SplitChannels(old_list))
        if (std::find(now.begin(), now.end(), p) == now.end()) handle->PUnsubscribe(p);
    }
    if (!now.empty()) {
      if (handle) {
        for (const std::string& p : now)
          handle->PSubscribe(p);
      } else if (RedisPSubRef made = holder->NewPSubscribe(now)) {
        std::weak_ptr<RedisSubPlg> weak = std::static_pointer_cast<RedisSubPlg>(shared_from_this());
        ostrel::MutexLock lock(mu_);
        reids_sub_ = made;
        sub_loop_ = std::jthread([weak, made] { RunSub(weak, made); });
      }
    }
  }
  Messages().Ensure();
  plgbase::AddIdlePatrolItem(shared_from_this());
  return nullptr;
}

void RedisSubPlg::CheckStartSub(const RedisPSubRef& handle) {
  RunSub(std::static_pointer_cast<RedisSubPlg>(shared_from_this()), handle);
}

void RedisSubPlg::RunSub(const std::weak_ptr<RedisSubPlg>& weak, const RedisPSubRef& handle) {
  // The loop holds the plug-in only while it uses it: its destructor ends and joins the
  // loop, and it may go from one of the loop's own deliveries.
  if (auto self = weak.lock()) {
    self->LogInfoMessage("sub start...");
  } else {
    return;
  }
  goutils::utils::PanicHandler([&] {
    handle->Run([weak](std::string_view channel, std::string_view, const ostrel::Bytes& payload) {
      if (auto self = weak.lock()) self->OnMessage(channel, payload);
    });
  });
  if (auto self = weak.lock()) self->LogInfoMessage("sub stop...");
}

void RedisSubPlg::OnMessage(std::string_view channel, const ostrel::Bytes& payload) {
  std::string topic(channel);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor;
  {
    ostrel::MutexLock lock(mu_);
    last_recv_t_ = ostrel::Time::Now();
    last_recv_ = ostrel::Sprintf("[%s][%s][%d]", ostrel::NowString(), channel, payload.size());
    monitor = monitor_recv_;
    const std::string& prefix = output_topic_trim_prefix_;
    if (!prefix.empty() && topic.starts_with(prefix)) topic.erase(0, prefix.size());
  }
  last_recv_workflag_.store(1);
  const auto start = std::chrono::steady_clock::now();
  if (monitor) monitor->Delta(static_cast<std::int64_t>(payload.size()));
  struct Done {
    RedisSubPlg* self;
    std::string_view channel;
    const ostrel::Bytes& payload;
    std::chrono::steady_clock::time_point start;
    ~Done() {
      self->last_recv_workflag_.store(0);
      const auto took = std::chrono::steady_clock::now() - start;
      if (took <= kSlowDelivery) return;
      std::string warn = ostrel::Sprintf(
          "[%s][%s]分发数据超时耗时:%d(ms), buf:%s", ostrel::NowString(), channel,
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
          ostrel::BufToHexStr(
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), 0,
              ""));
      ostrel::MutexLock lock(self->mu_);
      self->last_warn_disp_ = std::move(warn);
    }
  } done{this, channel, payload, start};
  if (auto out = OutputEx()) {
    out->DispatchData(topic, ostrel::Value(weak_from_this().lock()), ostrel::Value(payload),
                      ostrel::Value());
  }
  disp_topic_lst_.Touch(topic, ostrel::Time::Now());
}

ostrel::Error RedisSubPlg::Close() {
  std::shared_ptr<RedisInner> holder;
  RedisPSubRef handle;
  std::jthread loop;
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor;
  {
    ostrel::MutexLock lock(mu_);
    holder = redis_inner_;
    handle = std::move(reids_sub_);
    loop = std::move(sub_loop_);
    monitor = std::move(monitor_recv_);
  }
  if (holder) holder->Close();
  // Closing the holder's client leaves a subscription connection of its own: end it here.
  StopHandle(std::move(handle), std::move(loop));
  (void)PlgBase::Close();  // always succeeds
  if (monitor)
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(
        ostrel::Value(ostrel::ObjectRef(monitor)));
  if (auto self = weak_from_this().lock()) plgbase::RemovePatrolItem(self);
  return nullptr;
}

RedisPSubRef RedisSubPlg::Handle() const {
  ostrel::MutexLock lock(mu_);
  return reids_sub_;
}

std::shared_ptr<RedisInner> RedisSubPlg::Holder() const {
  ostrel::MutexLock lock(mu_);
  return redis_inner_;
}

std::string RedisSubPlg::LastWarnDisp() const {
  ostrel::MutexLock lock(mu_);
  return last_warn_disp_;
}

plgnet::HookResult RedisSubPlg::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  WriteStatus(rec, StatusValue(QueryOf(rec)), true);
  return {};
}

ostrel::Value RedisSubPlg::StatusValue(const myproj::wrapper::SuperValue& query) {
  const std::int64_t type = query ? query.IntByName("type", 0) : 0;
  switch (type) {
    case 98:
      return ostrel::Value(MsgList());
    case 1: {
      const RedisPSubRef h = Handle();
      return ostrel::Value(h ? PubSubString(*h) : "none");
    }
    case 2:
      return TopicList(disp_topic_lst_.Map(), query);
    case 99: {
      myproj::wrapper::SuperValue doc = myproj::wrapper::NewSVObject();
      ostrel::MutexLock lock(mu_);
      doc.SetKeyValue("recv-info", monitor_recv_ ? monitor_recv_->Info() : "");
      doc.SetKeyValue("last-recv",
                      ostrel::Sprintf("[%d]:%s", last_recv_workflag_.load(), last_recv_));
      doc.SetKeyValue("last-disp-warn", last_warn_disp_);
      doc.SetKeyValue("output-topic-trim-prefix", output_topic_trim_prefix_);
      auto out = OutputEx();
      doc.SetKeyValue("output", out ? out->StatusString() : "");
      doc.SetKeyValue("last-ping", last_ping_msg_);
      doc.SetKeyValue("now", ostrel::NowString());
      return ostrel::Value(std::make_shared<myproj::wrapper::SuperValue>(std::move(doc)));
    }
    default:
      return ostrel::Value(
          "<div><a href=\"status?type=99\">status</a></div>"
          "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
          "<div><a href=\"status?type=1\">sub-channels</a></div>"
          "<div><a href=\"status?type=2&secs=60&json=0&prefix=&trimprefix=&suffix=&trimsuffix=\">"
          "disp-channels</a></div>");
  }
}

ostrel::Result<ostrel::Value> CreateRedisSubPlgFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<RedisSubPlg>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::zredis
