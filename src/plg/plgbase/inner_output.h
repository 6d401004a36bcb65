// InnerOutput: a one-way endpoint that hands byte buffers, data, status texts and status
// documents to a plug-in by id on its topic, and runs the owner's periodic status task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/error.h"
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

namespace plg::plgbase {

// Fills a status document; false keeps it from being sent.
using FillCheckFunc = std::function<bool(myproj::wrapper::SuperValue& doc)>;

// Deliveries never fail visibly: a released endpoint, a missing target or one without a
// fitting capability receives nothing. Like InnerEx it reads one snapshot without a lock
// and looks the id up again when its target answers that it was released.
class InnerOutput final : public ostrel::Object, public std::enable_shared_from_this<InnerOutput> {
 public:
  InnerOutput();

  // "id" (looked up again at every configuration that names one), "topic", "tag",
  // "templ" and "interval" (seconds of the status task). Always succeeds.
  ostrel::Error ReloadConf(const std::shared_ptr<myproj::wrapper::SuperValue>& conf,
                           IntervalHooks hooks = {});
  void SetPlug(ostrel::ObjectRef obj);
  // The owner is held weakly.
  void ConfigOwnerPlug(const std::shared_ptr<ostrel::Object>& owner);
  void SetTimeWheel(goutils::utils::TimeWheel* wheel) { task_.SetTimeWheel(wheel); }
  void Release();
  std::int32_t ReleaseFlag() const { return release_flag_.load(); }
  std::string OutputTopic() const;
  std::string PlugID() const;
  std::uint32_t CheckDNA();
  std::string GetTempl() const;
  myproj::wrapper::SuperValue CreateReportJSON() const;

  void OutputData(std::string_view topic, const ostrel::Value& data, const ostrel::Value& sender,
                  const ostrel::Value& tag);
  void OutputBuffer(const ostrel::Bytes& bytes);
  void OutputBufferEx(const ostrel::Bytes& bytes, const ostrel::Value& sender,
                      const ostrel::Value& tag);
  void OutputBufferTag(const ostrel::Bytes& bytes, const ostrel::Value& tag);
  void SendStatus(std::string_view text);
  void SendJsonFunc(std::string_view topic, const FillCheckFunc& fill);
  void SendStatusFunc(const std::function<void(myproj::wrapper::SuperValue&)>& fill);
  void SendStatusFuncEx(const FillCheckFunc& fill);

 private:
  struct Hot {
    InnerTarget target;
    std::string plugID;
    std::string topic;
    std::string outTag;
    std::weak_ptr<ostrel::Object> owner;
  };
  using HotRef = std::shared_ptr<const Hot>;

  // The snapshot with a live target, or null when released or without target.
  HotRef Target();
  HotRef EditHot(const std::function<void(Hot&)>& edit) { return hot_.Edit(edit); }
  ostrel::Value Self();

  std::atomic<std::int32_t> release_flag_{0};
  std::atomic<std::uint32_t> objdna_{0};
  EndpointSnapshot<Hot> hot_;
  IntervalTask task_;
  mutable ostrel::Mutex mu_;
  std::string templ_ PEX_GUARDED_BY(mu_);
};

std::shared_ptr<InnerOutput> NewInnerOutput();

}  // namespace plg::plgbase
