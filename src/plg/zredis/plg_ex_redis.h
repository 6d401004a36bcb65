// "zredis.ex": joins the host's topic routing to one Redis server: data handed to it is
// published on the channel named by the topic, messages of subscribed channels go to its
// local subscribers, and a small key/value map lives on Redis strings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/subscribe_center.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/mutex.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/zredis/redis_inner.h"
#include "plg/zredis/status_util.h"

namespace goutils::utils {
class MultiGroupTask;
class MonitorSpeedSizeRec;
class SyncCycleList;
}  // namespace goutils::utils

namespace plg::zredis {

class PlgExRedis final : public plgbase::PlgBase,
                         public myproj::wrapper::IReloadConf,
                         public goutils::utils::IObjectNotify,
                         public plgbase::IDispatchData,
                         public plgbase::ISendKVs,
                         public ostrel::subpub::IPub,
                         public goutils::utils::ISubscribe,
                         public goutils::utils::IUnSubscribe,
                         public plgbase::IPlgMap,
                         public plgnet::IHttpStatus,
                         public plgnet::IHttpDo {
 public:
  using PlgBase::PlgBase;
  ~PlgExRedis() override;

  // The base close, then the release of kind 1.
  ostrel::Error Close() override;

  // Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;

  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  ostrel::Error SendKVs(std::string_view topic, std::span<const ostrel::Value> values) override;
  // 1 when published (or queued), -1 when not; the first value is published.
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override;

  void SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                        goutils::utils::SubscribeCallBack cb) override;
  bool UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) override;

  ostrel::Error SetValue(std::string_view key, const ostrel::Value& value) override;
  ostrel::Result<ostrel::Value> GetValue(std::string_view key) override;
  ostrel::Result<bool> RemoveValue(std::string_view key) override;

  // The status and do pages, written to the request's reply.
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  plgnet::HookResult OnHttpDo(plgnet::PlgHttpRec& rec) override;
  // The answer of a status page before it is written (type 3 is written from the list).
  ostrel::Value StatusPage(const myproj::wrapper::SuperValue& query);
  // The do page: "action" 1 drops the connection.
  ostrel::Value DoPage(const myproj::wrapper::SuperValue& query);

  // Closes the subscription handle and the client and forgets both.
  void ReqDis();
  // Subscribes every remembered channel again.
  void ReSub();
  // Posts ReqDis, connect and ReSub under the plug-in.
  ostrel::Error PostReconnect();
  int GetSubscribeCount() const;
  int GetPushTopicCount(ostrel::Duration window) const;
  std::string GetPushTopic(ostrel::Duration window) const;

  std::uint32_t SendErrN() const { return send_err_n_.load(); }
  std::uint32_t SendN() const { return send_n_.load(); }
  bool UseCache() const { return use_cache_.load(); }
  std::int64_t PoolSize() const { return redis_pool_size_.load(); }
  std::shared_ptr<goutils::utils::MultiGroupTask> CacheWorkers() const;
  RedisClientRef Client() const;
  std::string LastWarnRedis() const;
  std::string LastWarnDisp() const;
  std::string LastWarning() const;
  std::shared_ptr<goutils::utils::SyncCycleList> WarnList() const;

  // How long a local delivery may take before it is recorded as slow.
  static constexpr ostrel::Duration kSlowDelivery = 500 * ostrel::kMillisecond;

 private:
  // The texts of the status page, replaced whole under the lock.
  struct Texts {
    std::string last_warning;
    std::string last_warn_redis;
    std::string last_warn_disp;
    std::string last_recv;
    ostrel::Time last_recv_t;
  };
  std::shared_ptr<PlgExRedis> Self();
  ostrel::Value Key();
  // The local subscribe centre, made with its hook for departed subscribers when missing.
  std::shared_ptr<goutils::utils::SubscribeCenter> CheckDataEx() PEX_REQUIRES(mu_);
  void InnerCheckConnect();
  // The subscription handle, made (and the receive task started) when missing; null, with
  // a warning, without a client.
  std::shared_ptr<sp::redis::RedisPatternStream> CheckSubHandle();
  bool InnerSubscribeRedis(const std::string& channel);
  // Adds the text, which carries its own time stamp, to the warning list.
  void PushWarn(std::string text);
  void InnerUnSubscribeRedis(const std::string& channel);
  void DispatchResult(std::string_view topic, const ostrel::Value& id, bool ok);
  void CheckStartRecvTopic();
  static void RecvLoop(const std::weak_ptr<PlgExRedis>& weak);
  void OnMessage(std::string_view channel, const ostrel::Bytes& payload);
  ostrel::Error Send(std::string_view topic, ostrel::Value value);
  ostrel::Error InnerSend(std::string_view topic, const ostrel::Value& value);
  ostrel::Error InnerPub(std::string_view topic, const ostrel::Value& value);
  // Releases the plug-in: monitors, connection, cache workers and the receive task.
  void Shutdown();
  void SetText(std::string Texts::*field, std::string text);
  std::string GetText(std::string Texts::*field) const;

  std::atomic<std::uint32_t> send_err_n_{0};
  std::atomic<std::uint32_t> send_n_{0};
  std::atomic<std::uint32_t> push_fail_n_{0};
  std::atomic<std::int32_t> recvpub_flag_{0};
  std::atomic<bool> configured_{false};
  std::atomic<bool> use_cache_{false};
  std::atomic<std::int64_t> redis_pool_size_{50};
  std::atomic<std::int64_t> last_pub_t_{0};
  std::atomic<std::uint8_t> last_recv_workflag_{0};
  goutils::utils::GSyncMapGroup redis_sub_kv_;
  // Topics published to, fed by peers: bounded.
  TopicTimes redis_push_history_;

  mutable ostrel::Mutex mu_;
  std::condition_variable handle_cv_;
  std::string redis_addr_ PEX_GUARDED_BY(mu_);
  std::string redis_user_ PEX_GUARDED_BY(mu_);
  std::string redis_pass_ PEX_GUARDED_BY(mu_);
  RedisClientRef redisclt_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<sp::redis::RedisPatternStream> redisclt_sub_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MultiGroupTask> cachewks_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::SubscribeCenter> data_ex_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::SyncCycleList> warnlst_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_send_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_recv_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_push_ PEX_GUARDED_BY(mu_);
  Texts texts_ PEX_GUARDED_BY(mu_);
  // Apart from mu_: joining the receive task must not hold the lock the task takes.
  ostrel::Mutex thread_mu_;
  std::jthread recv_thread_ PEX_GUARDED_BY(thread_mu_);
};

ostrel::Result<ostrel::Value> CreatePlgExRedisFunc(const ostrel::Args& args);

}  // namespace plg::zredis
