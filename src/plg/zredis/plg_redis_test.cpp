// "zredis.test": the channel series it subscribes and publishes, and the fan-out of each
// datum of its source.
#include "plg/zredis/plg_redis_test.h"

#include <algorithm>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/multi_group_task.h"
#include "ostrel/format.h"

namespace plg::zredis {
namespace {

std::int64_t Bounded(std::int64_t v, std::int64_t max) {
  return std::clamp<std::int64_t>(v, 0, max);
}

}  // namespace

ostrel::Error PlgRedisTest::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  if (!conf) return nullptr;
  const auto owner = std::static_pointer_cast<ostrel::Object>(shared_from_this());
  std::shared_ptr<plgbase::InnerEx> src;
  std::shared_ptr<plgbase::InnerPlug> sub;
  std::string sub_prefix;
  {
    ostrel::MutexLock lock(mu_);
    if (!srcex_) {
      srcex_ = std::make_shared<plgbase::InnerEx>();
      srcex_->ConfigOwnerPlug(owner);
      subex_ = std::make_shared<plgbase::InnerPlug>(owner);
      pubex_ = std::make_shared<plgbase::InnerPlug>(owner);
    }
    if (conf.ExistsByPath("sub-ex.id"))
      subex_->ConfigInnerPlugId(conf.StringByPath("sub-ex.id", ""));
    if (conf.ExistsByPath("sub-ex.channel-prefix"))
      sub_channel_prefix_ = conf.StringByPath("sub-ex.channel-prefix", "");
    src = srcex_;
    sub = subex_;
    sub_prefix = sub_channel_prefix_;
    if (conf.ExistsByPath("pub-ex.id"))
      pubex_->ConfigInnerPlugId(conf.StringByPath("pub-ex.id", ""));
    if (conf.ExistsByPath("pub-ex.channel-prefix"))
      pub_channel_prefix_ = conf.StringByPath("pub-ex.channel-prefix", "");
    if (conf.ExistsByPath("pub-ex.channel-num"))
      pub_channel_num_ = Bounded(conf.Int64ByPath("pub-ex.channel-num", 0), kMaxChannels);
    if (conf.ExistsByPath("pub-ex.min-interval-secs")) {
      pub_min_interval_ =
          Bounded(conf.Int64ByPath("pub-ex.min-interval-secs", 0), kMaxIntervalSecs) *
          ostrel::kSecond;
    }
  }
  if (conf.ExistsByPath("sub-ex.channel-num")) {
    const std::int64_t n = Bounded(conf.Int64ByPath("sub-ex.channel-num", 0), kMaxChannels);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::string channel = ostrel::Sprintf("%s-%d", sub_prefix, i);
      // A missing peer only leaves the channel unsubscribed; the load test goes on.
      (void)sub->SubscribeEx(
          channel, ostrel::Value(ostrel::Sprintf("%s-%s", GetPlugID(), channel)),
          [](const ostrel::Value&, std::string_view, const ostrel::Value&, const ostrel::Value&,
             const ostrel::Value&, bool&) { return true; });
    }
  }
  std::weak_ptr<PlgRedisTest> weak = std::static_pointer_cast<PlgRedisTest>(shared_from_this());
  // An absent "pub-ex.src" resets the endpoint; a bad one shows in its status.
  (void)src->ReloadConfAndSubscribe(
      plgbase::ConfMember(conf, "pub-ex")
          ? plgbase::ConfMember(*plgbase::ConfMember(conf, "pub-ex"), "src")
          : nullptr,
      [weak](const ostrel::Value&, std::string_view, const ostrel::Value&,
             const ostrel::Value& data, const ostrel::Value& tag, bool&) {
        auto self = weak.lock();
        return self ? self->OnSource(data, tag) : true;
      });
  return nullptr;
}

bool PlgRedisTest::OnSource(const ostrel::Value& data, const ostrel::Value& tag) {
  std::shared_ptr<plgbase::InnerPlug> pub;
  std::string prefix;
  std::int64_t n = 0;
  {
    // The check and the stamp are one step, so concurrent data cannot both fan out.
    ostrel::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (last_pub_t_ && now - *last_pub_t_ < pub_min_interval_) return true;
    last_pub_t_ = now;
    pub = pubex_;
    prefix = pub_channel_prefix_;
    n = pub_channel_num_;
  }
  // The datum is lent: the tasks get their own copy of a byte view.
  ostrel::Value kept = data;
  if (data.kind() == ostrel::Kind::Bytes) {
    const ostrel::Bytes& b = data.AsBytes();
    kept = ostrel::Value(ostrel::Bytes::Copy(std::span<const std::uint8_t>(b.data(), b.size())));
  }
  const ostrel::Value self(shared_from_this());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string channel = ostrel::Sprintf("%s-%d", prefix, i);
    // A full queue drops this channel's copy only; the generator goes on.
    (void)goutils::utils::DefaultWorkers().Post(
        ostrel::Value(channel), [pub, channel, self, kept, tag] {
          (void)pub->DispatchData(channel, self, kept, tag);  // results are not looked at
        });
  }
  return true;
}

std::int64_t PlgRedisTest::PubChannelNum() const {
  ostrel::MutexLock lock(mu_);
  return pub_channel_num_;
}

ostrel::Result<ostrel::Value> CreatePlgRedisTestFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgRedisTest>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::zredis
