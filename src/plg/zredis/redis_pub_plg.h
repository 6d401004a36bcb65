// "zredis.pub": publishes what other plug-ins hand to it on the Redis channel named by the
// topic, through a connection holder, on the caller's thread or on per-topic workers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/mutex.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/zredis/redis_inner.h"
#include "plg/zredis/status_util.h"

namespace goutils::utils {
class MultiGroupTask;
class MonitorSpeedSizeRec;
}  // namespace goutils::utils

namespace plg::zredis {

class RedisPubPlg final : public plgbase::PlgBase,
                          public myproj::wrapper::IReloadConf,
                          public plgbase::IDispatchData,
                          public ostrel::subpub::IPub,
                          public plgnet::IHttpStatus {
 public:
  using PlgBase::PlgBase;
  ~RedisPubPlg() override;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override;
  ostrel::Error Close() override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  // The answer of a status page before it is written.
  ostrel::Value StatusValue(const myproj::wrapper::SuperValue& query);

  bool PubSync() const { return pubsync_.load(); }
  std::shared_ptr<RedisInner> Holder() const;
  std::string LastPubWarn() const;
  std::string LastPingMsg() const;

 private:
  // Publishes on the caller's thread or queues; the error the caller is answered.
  ostrel::Error Publish(std::string_view topic, const ostrel::Value& value);
  ostrel::Error PublishStep(std::string_view topic, const ostrel::Value& value);

  std::atomic<bool> pubsync_{true};
  TopicTimes pub_topic_lst_;  // fed by peers: bounded
  mutable ostrel::Mutex mu_;
  std::shared_ptr<goutils::utils::MultiGroupTask> workers_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<RedisInner> redis_inner_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_send_ PEX_GUARDED_BY(mu_);
  std::string last_pub_warn_ PEX_GUARDED_BY(mu_);
  std::string last_ping_msg_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreateRedisPubPlgFunc(const ostrel::Args& args);

}  // namespace plg::zredis
