// InnerEx: the endpoint through which a plug-in reaches another plug-in by id to subscribe,
// publish, hand over data, documents and byte buffers, and use its maps and services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"
#include "plg/plgbase/inner_target.h"
#include "plg/plgbase/interval_task.h"

namespace goutils::utils {
class TimeWheel;
}  // namespace goutils::utils
namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper
namespace ostrel::gotask::chantask {
class ChanTask;
}  // namespace ostrel::gotask::chantask
namespace ostrel::subpub {
class IPub;
}  // namespace ostrel::subpub

namespace plg::plgbase {

using SVRef = std::shared_ptr<myproj::wrapper::SuperValue>;
// (sender, topic, subscriber, data, tag, stop flag) → accepted; the subscribe centre's form.
using InnerSubscribeCallBack = std::function<bool(
    const ostrel::Value& sender, std::string_view topic, const ostrel::Value& subscriber,
    const ostrel::Value& data, const ostrel::Value& tag, bool& stop)>;
// (session id, topic, values) → accepted; the subpub form.
using InnerSubFunc =
    std::function<bool(std::string_view id, std::string_view topic, const ostrel::Args& args)>;
using FillFunc = std::function<void(myproj::wrapper::SuperValue& doc)>;
using Listener = std::function<void(const ostrel::Value& sender, const ostrel::Args& args)>;

// The endpoint never owns its target beyond the call: it keeps the object it resolved until
// the object answers that it was released, then looks the id up again. Deliveries read one
// immutable snapshot (target, id, topics) and take no lock; configuration swaps it.
class InnerEx final : public ostrel::Object,
                      public ostrel::Stringer,
                      public std::enable_shared_from_this<InnerEx> {
 public:
  InnerEx();
  ~InnerEx() override;

  // --- configuration ---
  // None resets; a non-object names the target id; an object sets "id", "templ",
  // "jsonfields", "topic", "topic-prefix" and "pubque". Always succeeds.
  ostrel::Error ReloadConf(const SVRef& conf);
  // "topic" and "interval" (seconds) of the periodic task.
  ostrel::Error ReloadTaskConf(const SVRef& conf, IntervalHooks hooks);
  ostrel::Error ReloadConfAndSubscribe(const SVRef& conf, InnerSubscribeCallBack cb);
  // Subscribes the "topic" of the configuration (process variables and file-name
  // placeholders replaced) with Subscribe, or with Sub.
  ostrel::Error SubscribeFromConf(const SVRef& conf, InnerSubscribeCallBack cb);
  ostrel::Error SubscribeFromConfEx(const SVRef& conf, InnerSubFunc cb);
  void SetInnerPlugId(std::string_view id);
  void SetPlug(ostrel::ObjectRef obj);
  void SetTaskTopic(std::string_view topic);
  void ConfigJsonFields(std::string_view fields);
  // The owner is held weakly.
  void ConfigOwnerPlug(const std::shared_ptr<ostrel::Object>& owner);
  void SetTypeStr(std::string_view type);
  void SetTimeWheel(goutils::utils::TimeWheel* wheel) { task_.SetTimeWheel(wheel); }
  void Reset();
  void Release();

  // --- accessors ---
  std::string GetInnerPlugId() const;
  std::string GetOutputTopic() const;
  std::string TypeStr() const;
  std::int32_t ReleaseFlag() const { return release_flag_.load(); }
  bool ConfIsChanged() const;
  std::uint32_t CheckDNA();
  ostrel::ObjectRef CheckGetPlug();
  bool IsValid();
  bool CheckValid() { return IsValid(); }
  // The target's IPub with the object that keeps it alive, and whether there is one.
  std::pair<std::shared_ptr<ostrel::subpub::IPub>, bool> TryGetIPub();
  bool SupportIPub();
  bool SupportISub();
  // The target's capability with the object that keeps it alive; null when released, without
  // target or without the capability.
  std::shared_ptr<goutils::utils::IRequestIntf> CheckGetRequestIntf();
  std::shared_ptr<goutils::utils::IGetValue> CheckGetValueIntf();
  std::atomic<std::int64_t> TagInt{0};

  // --- documents ---
  std::string GetTempl() const;
  myproj::wrapper::SuperValue CreateReportJSON() const;
  myproj::wrapper::SuperValue CreateReportJSONCache(bool cached) const;
  void FillTempl(myproj::wrapper::SuperValue& doc) const;

  // --- status texts ---
  std::string String() const override;
  std::string StatusString() const;

  // --- deliveries ---
  void DispatchData(std::string_view topic, const ostrel::Value& sender, const ostrel::Value& data,
                    const ostrel::Value& tag);
  void SendJSON(std::string_view topic, const SVRef& doc);
  void SendTopic(std::string_view topic, const FillFunc& fill);
  void SendTopicEx(std::string_view topic, const FillFunc& fill);
  void SendTaskTopic(const FillFunc& fill);
  void SendTopicBuffer(std::string_view topic, const ostrel::Bytes& bytes);
  void OutputBufferEx(const ostrel::Bytes& bytes, const ostrel::Value& sender,
                      const ostrel::Value& tag);
  void OutputTaskBuffer(const ostrel::Bytes& bytes);
  void OutputBufferTag(const ostrel::Bytes& bytes, const ostrel::Value& tag);
  int Pub(std::string_view topic, int n, const ostrel::Args& values);
  int PubEx(std::string_view topic, int n, const ostrel::Args& values);
  ostrel::Error PubJSON(std::string_view topic, const FillFunc& fill);

  // --- subscriptions ---
  ostrel::Error Subscribe(std::string_view topic, InnerSubscribeCallBack cb);
  ostrel::Result<std::string> SubscribeEx(std::string_view topic, const ostrel::Value& subscriber,
                                          InnerSubscribeCallBack cb);
  void UnSubscribeEx(std::string_view topic, const ostrel::Value& subscriber);
  ostrel::Error Sub(std::string_view topic, InnerSubFunc cb);
  ostrel::Error SubEx(std::string_view session, std::string_view topic, InnerSubFunc cb);
  bool Unsub(std::string_view session, std::string_view topic);
  void UnSubscribePre();

  // --- services ---
  // Writes nothing without a response.
  void RequestSV(const myproj::wrapper::SuperValue& request, myproj::wrapper::SuperValue* response);
  ostrel::Error SetValue(std::string_view key, const ostrel::Value& value);
  ostrel::Result<ostrel::Value> GetValue(std::string_view key);
  ostrel::Result<bool> RemoveValue(std::string_view key);
  bool AddListener(const ostrel::Value& a, const ostrel::Value& b, Listener cb);
  void RemoveListener(const ostrel::Value& a, const ostrel::Value& b);

 private:
  // What deliveries read: replaced whole, never changed.
  struct Hot {
    InnerTarget target;
    std::string plugID;
    std::string prefix;
    std::string task_topic;
    std::string type_str;
    std::string subscribe_topic;  // written under mu_
    std::weak_ptr<ostrel::Object> owner;
  };
  using HotRef = std::shared_ptr<const Hot>;

  // The snapshot with its target resolved: a missing or released target is looked up again.
  HotRef Current() { return hot_.Resolve(); }
  HotRef EditHot(const std::function<void(Hot&)>& edit) { return hot_.Edit(edit); }
  // Stores the id and looks it up at once; the old subscription is removed first.
  void ChangeIdLocked(std::string_view id) PEX_REQUIRES(mu_);
  ostrel::Value Self();
  // The publisher: direct, or through the publish queue.
  int Publish(std::string_view topic, const ostrel::Args& values);
  int PublishDirect(std::string_view topic, const ostrel::Args& values);
  void ReleasePubQueueLocked() PEX_REQUIRES(mu_);
  void ResetLocked() PEX_REQUIRES(mu_);
  // The document of the SendTopic family, built once a capability fits.
  void SendTopicDoc(std::string_view topic, const FillFunc& fill);
  void UnSubscribePreLocked() PEX_REQUIRES(mu_);
  void SetSubscribeTopicLocked(std::string_view topic) PEX_REQUIRES(mu_);
  void WarnNoCapability(const Hot& hot) const;

  std::atomic<std::int32_t> release_flag_{0};
  std::atomic<std::uint32_t> objdna_{0};
  EndpointSnapshot<Hot> hot_;
  IntervalTask task_;

  // Serialises configuration and subscription changes; deliveries and status texts never
  // take it, so a target may print or call the endpoint while it subscribes it.
  mutable ostrel::Mutex mu_;
  std::string pubque_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<ostrel::gotask::chantask::ChanTask> pubqueTask_ PEX_GUARDED_BY(mu_);
  bool queued_ PEX_GUARDED_BY(mu_) = false;  // publish through pubqueTask_
  std::string subid_ PEX_GUARDED_BY(mu_);
  std::string templ_ PEX_GUARDED_BY(mu_);
  std::string jsonfields_ PEX_GUARDED_BY(mu_);
  bool confIsChanged_ PEX_GUARDED_BY(mu_) = false;
};

std::shared_ptr<InnerEx> NewInnerEx();

}  // namespace plg::plgbase
