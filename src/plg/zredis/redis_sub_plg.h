// "zredis.sub": pattern-subscribes a configured list of channel patterns through a connection
// holder and hands every message to its output endpoint, the channel (less an optional
// prefix) as the topic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/zredis/redis_inner.h"
#include "plg/zredis/status_util.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils

namespace plg::zredis {

// The entries of a comma-separated list, without those that are empty or only blanks, tabs,
// CR or LF; the others exactly as written.
std::vector<std::string> SplitChannels(std::string_view text);

class RedisSubPlg final : public plgbase::PlgBase,
                          public myproj::wrapper::IReloadConf,
                          public plgnet::IHttpStatus {
 public:
  using PlgBase::PlgBase;
  ~RedisSubPlg() override;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Error Close() override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  // The answer of a status page before it is written.
  ostrel::Value StatusValue(const myproj::wrapper::SuperValue& query);
  // The delivery loop of one subscription handle, until the handle is closed.
  void CheckStartSub(const RedisPSubRef& handle);

  RedisPSubRef Handle() const;
  std::shared_ptr<RedisInner> Holder() const;
  std::string LastWarnDisp() const;

  static constexpr ostrel::Duration kSlowDelivery = 500 * ostrel::kMillisecond;

 private:
  static void RunSub(const std::weak_ptr<RedisSubPlg>& weak, const RedisPSubRef& handle);
  void OnMessage(std::string_view channel, const ostrel::Bytes& payload);
  // Ends the handle and waits for its loop.
  void StopHandle(RedisPSubRef handle, std::jthread loop);

  std::atomic<std::uint8_t> last_recv_workflag_{0};
  TopicTimes disp_topic_lst_;  // fed by peers: bounded
  mutable ostrel::Mutex mu_;
  std::string sublst_ PEX_GUARDED_BY(mu_);
  std::string output_topic_trim_prefix_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<RedisInner> redis_inner_ PEX_GUARDED_BY(mu_);
  RedisPSubRef reids_sub_ PEX_GUARDED_BY(mu_);
  std::jthread sub_loop_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_recv_ PEX_GUARDED_BY(mu_);
  std::string last_warn_disp_ PEX_GUARDED_BY(mu_);
  std::string last_recv_ PEX_GUARDED_BY(mu_);
  ostrel::Time last_recv_t_ PEX_GUARDED_BY(mu_);
  std::string last_ping_msg_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreateRedisSubPlgFunc(const ostrel::Args& args);

}  // namespace plg::zredis
