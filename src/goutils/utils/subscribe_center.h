// SubscribeCenter: publish/subscribe on exact topic texts plus a channel for subscribers of
// every topic; callbacks run on the publishing thread or, asynchronously, on worker groups
// keyed by subscriber id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/string_hash.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace goutils::utils {

// (sender, topic, subscriber id, data, tag, stop flag) → delivered. The values are lent for
// the call; a synchronous callback that sets the stop flag ends that channel's dispatch.
using SubscribeCallBack = std::function<bool(
    const ostrel::Value& sender, std::string_view topic, const ostrel::Value& subscriber_id,
    const ostrel::Value& data, const ostrel::Value& tag, bool& stop)>;
using SubscribeChannelHook = std::function<void(std::string_view topic, int count)>;
using SubscribePushFailHook = std::function<void(
    const ostrel::Value& sender, std::string_view topic, const ostrel::Value& subscriber_id,
    const ostrel::Value& data, const ostrel::Value& tag)>;

// Capabilities that callers look for.
class ISubscribe {
 public:
  virtual ~ISubscribe() = default;
  virtual void SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                                SubscribeCallBack cb) = 0;
};
class ISubscribeEx {
 public:
  virtual ~ISubscribeEx() = default;
  virtual ostrel::Result<std::string> SubscribeChannelEx(std::string_view topic,
                                                         const ostrel::Value& id,
                                                         SubscribeCallBack cb) = 0;
};
class IUnSubscribe {
 public:
  virtual ~IUnSubscribe() = default;
  virtual bool UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) = 0;
};

// The subscribers of one topic with its counters and times.
class SubscribeCenterChannel {
 public:
  explicit SubscribeCenterChannel(std::string id);
  SubscribeCenterChannel(const SubscribeCenterChannel&) = delete;
  SubscribeCenterChannel& operator=(const SubscribeCenterChannel&) = delete;

  const std::string& ID() const { return id_; }
  int SubscribeCount() const { return static_cast<int>(subs_.Load()->size()); }
  std::int32_t FailCnt() const { return fail_cnt_.load(); }
  // Dispatches running now (modes 0 and 2).
  std::int32_t DispFlag() const { return dispflag_.load(); }
  // When the latest dispatch began; the zero time before the first.
  ostrel::Time LastDispTime() const;
  // "[time] goid:N, channelid:topic" of the latest dispatch; empty before the first.
  std::string LastDispStr() const;
  std::string LastDispWarn() const;
  std::string TaskPushFailMsg() const;
  // Asynchronous callbacks run by workers, and asynchronous posts accepted.
  const std::shared_ptr<MonitorSpeedNTimeRec> popMonitor;
  const std::shared_ptr<MonitorSpeedNTimeRec> pushMonitor;
  // The seven-line block of the status texts.
  std::string StatusString() const;

 private:
  friend class SubscribeCenter;
  struct Sub {
    ostrel::Value id;
    std::shared_ptr<const SubscribeCallBack> cb;
  };
  using SubList = std::vector<Sub>;

  // Replaces or adds; the count afterwards.
  int Set(const ostrel::Value& id, SubscribeCallBack cb);
  // Whether the id was there, and the count afterwards.
  std::pair<bool, int> Remove(const ostrel::Value& id);
  void MarkDispatch(ostrel::Time now);
  // Writes the busy warning when a dispatch has run on the channel for more than 10 s.
  void CheckBlocked(ostrel::Time now);

  const std::string id_;
  // Rebuilt on every change, never changed in place: a dispatch walks the list it loaded.
  ostrel::AtomicSnapshot<const SubList> subs_;
  ostrel::Mutex write_mu_;  // one change of subs_ at a time
  std::atomic<std::int32_t> fail_cnt_{0};
  std::atomic<std::int32_t> dispflag_{0};
  std::atomic<std::int64_t> lastdisp_ns_;  // Unix nanoseconds; kNeverDispatched before the first
  std::atomic<std::uint64_t> lastdisp_goid_{0};
  mutable ostrel::Mutex text_mu_;
  std::string lastdispwarn_ PEX_GUARDED_BY(text_mu_);
  std::string task_push_fail_msg_ PEX_GUARDED_BY(text_mu_);
};

using SubscribeCenterChannelRef = std::shared_ptr<SubscribeCenterChannel>;

class SubscribeCenter : public ostrel::Object,
                        public ISubscribe,
                        public IUnSubscribe,
                        public std::enable_shared_from_this<SubscribeCenter> {
 public:
  // Synchronous, mode 0, deliveries to the all-topics channel on; asynchronous work goes to
  // DefaultWorkers. Made by NewSubscribeCenter.
  explicit SubscribeCenter(ostrel::Clock& clock = ostrel::SystemClock());
  SubscribeCenter(const SubscribeCenter&) = delete;
  SubscribeCenter& operator=(const SubscribeCenter&) = delete;

  // Replaces the executor with a new, unstarted private one.
  SubscribeCenter& CreateSingleTask();
  // Sets minimum and maximum workers and the per-group queue limit on the executor, then
  // starts it.
  SubscribeCenter& ConfigInnerTask(std::int32_t min_work, std::int32_t max_work,
                                   std::int32_t max_queue);
  // On: starts the executor; off: stops it unless it is DefaultWorkers.
  SubscribeCenter& ConfigASyncDispatch(bool on);
  // Leave DefaultWorkers alone.
  SubscribeCenter& ConfigASyncTaskMaxWorkNum(std::int32_t n);
  SubscribeCenter& ConfigASyncTaskDefaultMaxQueue(std::int32_t n);
  std::int32_t GetASyncTaskDefaultMaxQueue() const { return InnerTask()->GetChannelMaxQueueSize(); }
  // 0: a dispatch re-entering a channel from its own callback gets −1; 1: no busy mark;
  // 2: busy mark only. Other values act as 0.
  SubscribeCenter& ConfigDispMode(std::uint8_t mode);
  MultiGroupTaskRef InnerTask() const;

  void SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                        SubscribeCallBack cb) override;
  void SubscribeAllChannel(const ostrel::Value& id, SubscribeCallBack cb);
  bool UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) override;
  // −1 when the topic has no channel, else the subscribers left.
  int UnsubscribeChannelV0(std::string_view topic, const ostrel::Value& id);
  bool UnSubscribeAllChannel(const ostrel::Value& id);
  int ChannelSubscribeCount(std::string_view topic) const;
  // Forgets the topic's channel (its counters and times too) when nobody is subscribed to it;
  // true when it did. For owners whose topics come from peers: channels otherwise stay.
  bool RemoveChannelIfEmpty(std::string_view topic);

  // Delivers to the all-topics subscribers and the topic's; the sum of both channels' results
  // (true callbacks, or accepted posts when asynchronous; −1 for a refused channel).
  std::int64_t DispatchData(std::string_view topic, const ostrel::Value& sender,
                            const ostrel::Value& data, const ostrel::Value& tag);
  std::int64_t DispatchSimple(std::string_view topic, const ostrel::Value& data) {
    return DispatchData(topic, ostrel::Value(), data, ostrel::Value());
  }

  using ChannelFilter = std::function<bool(std::string_view topic, const SubscribeCenterChannel&)>;
  using ChannelLess =
      std::function<bool(const SubscribeCenterChannel& a, const SubscribeCenterChannel& b)>;
  // Listings walk the topics in byte order.
  std::vector<SubscribeCenterChannelRef> ListChannelEx(const ChannelFilter& filter,
                                                       const ChannelLess& less) const;
  std::vector<std::string> GetChannelIDList() const;
  // Topics whose latest dispatch began less than d ago.
  std::vector<std::string> GetChannelIDListEx(ostrel::Duration d) const;
  int ChannelCount() const;
  // (channels, channels with at least one subscriber)
  std::pair<int, int> ChannelCountEx() const;

  // "SubscribeCenter-0x..."
  std::string String() const;
  std::string TaskGroupStatusString(std::string_view group_id) const;
  std::string ChannelStatusString(std::string_view topic) const;
  std::string ChannelDetails(int n) const;
  std::string StatusSimple() const;
  std::string LatestChannel(ostrel::Duration d) const;
  std::string StatusString() const;
  std::string LastWarnTaskPush() const;

  // Called before every subscriber callback with its arguments; false skips that callback.
  SubscribeCallBack OnFilter;
  SubscribeChannelHook OnSubChannel;
  SubscribeChannelHook OnUnSubChannel;
  SubscribePushFailHook OnPushFail;
  // Every callback attempt, and every dispatch.
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Exec;
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Push;
  // Names printed in failure texts, and kept for the owner; set before sharing.
  std::string Id;
  std::string Desc;

 private:
  struct DispatchArgs;
  struct DispatchPayload;
  struct AsyncRec;

  SubscribeCenterChannelRef LookupChannel(std::string_view topic) const;
  SubscribeCenterChannelRef CheckGetChannel(std::string_view topic);
  std::vector<std::pair<std::string, SubscribeCenterChannelRef>> SortedChannels() const;
  std::int64_t DispatchOn(const SubscribeCenterChannelRef& ch, DispatchArgs& args);
  std::int64_t Visit(const SubscribeCenterChannelRef& ch, DispatchArgs& args);
  bool PostAsync(const SubscribeCenterChannelRef& ch, const SubscribeCenterChannel::Sub& sub,
                 DispatchArgs& args);
  static void OnAsyncTask(MultiGroupTaskRec& rec);

  ostrel::Clock& clock_;
  std::atomic<bool> asyn_exec_{false};
  std::atomic<std::uint8_t> disp_mode_{0};
  std::atomic<std::int8_t> all_topic_disp_flag_{1};
  ostrel::AtomicSnapshot<MultiGroupTask> task_;
  mutable ostrel::SharedMutex list_mu_;
  ostrel::StringMap<SubscribeCenterChannelRef> list_map_ PEX_GUARDED_BY(list_mu_);
  const SubscribeCenterChannelRef all_topic_;
  mutable ostrel::Mutex warn_mu_;
  std::string last_warn_task_push_ PEX_GUARDED_BY(warn_mu_);
};

using SubscribeCenterRef = std::shared_ptr<SubscribeCenter>;

// A synchronous centre, mode 0.
SubscribeCenterRef NewSubscribeCenter(ostrel::Clock& clock = ostrel::SystemClock());
// A centre whose callbacks run on DefaultWorkers, keyed by subscriber id, mode 1.
SubscribeCenterRef NewSubscribeCenterASync(ostrel::Clock& clock = ostrel::SystemClock());
// The process's centre, made on first use; never destroyed. DefaultSubscribeCenter panics
// "DefaultSubscribeCenter创建失败!!!" when it cannot be made.
bool CheckDefaultSubscribeCenter();
SubscribeCenter& DefaultSubscribeCenter();

}  // namespace goutils::utils
