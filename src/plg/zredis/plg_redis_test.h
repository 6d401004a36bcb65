// "zredis.test": a load generator between plug-ins: subscribes a numbered series of channels
// at one peer and fans every datum of a source out to a numbered series of channels at
// another, at most once per interval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"

namespace plg::zredis {

class PlgRedisTest final : public plgbase::PlgBase, public myproj::wrapper::IReloadConf {
 public:
  using PlgBase::PlgBase;

  // The channel series are bounded: at most kMaxChannels channels, at most kMaxIntervalSecs
  // between fan-outs.
  static constexpr std::int64_t kMaxChannels = 10000;
  static constexpr std::int64_t kMaxIntervalSecs = 86400;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // The source callback: fans the datum out unless the last fan-out is too recent.
  bool OnSource(const ostrel::Value& data, const ostrel::Value& tag);

  std::int64_t PubChannelNum() const;

 private:
  mutable ostrel::Mutex mu_;
  std::string sub_channel_prefix_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerEx> srcex_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerPlug> subex_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerPlug> pubex_ PEX_GUARDED_BY(mu_);
  std::string pub_channel_prefix_ PEX_GUARDED_BY(mu_);
  std::int64_t pub_channel_num_ PEX_GUARDED_BY(mu_) = 0;
  ostrel::Duration pub_min_interval_ PEX_GUARDED_BY(mu_){0};
  // Steady time of the last fan-out; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_pub_t_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreatePlgRedisTestFunc(const ostrel::Args& args);

}  // namespace plg::zredis
