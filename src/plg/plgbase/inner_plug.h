// InnerPlug: a reference from a plug-in to another by id, used as a service: deliveries with
// an error result, subscriptions, requests, pick-one selection, named mutexes and maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_target.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

// Every outcome goes back to the caller. A cached target that answers that it was released
// is looked up again by id; operations that do not test the release flag find the target
// again after Release too.
class InnerPlug {
 public:
  explicit InnerPlug(const std::shared_ptr<ostrel::Object>& owner = nullptr);

  void ConfigOwnerPlug(const std::shared_ptr<ostrel::Object>& owner);
  void ConfigInnerPlug(ostrel::ObjectRef obj);
  void ConfigInnerPlugId(std::string_view id);
  // None clears the id; a non-object names the id; an object's non-empty "id" names it.
  // Answers false in every case.
  bool ReloadConf(const std::shared_ptr<myproj::wrapper::SuperValue>& conf);

  ostrel::ObjectRef GetPlg() const;
  std::string GetInnerPlugID() const;
  std::string TypeStr() const;
  ostrel::ObjectRef CheckGetPlug();
  bool IsValid();
  std::int32_t ReleaseFlag() const { return release_flag_.load(); }
  std::string String() const;
  std::string StatusString() const { return String(); }
  void Release();

  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag);
  ostrel::Result<std::string> SubscribeEx(std::string_view topic, const ostrel::Value& subscriber,
                                          InnerSubscribeCallBack cb);
  void UnSubscribeEx(std::string_view topic, const ostrel::Value& subscriber);
  ostrel::Value DoRequest(const ostrel::Args& args);
  ostrel::Value PickOne(const ostrel::Args& args);
  bool GradeOne(const ostrel::Value& item, int grade, const ostrel::Args& args);
  bool ReleaseOne(const ostrel::Value& item, const ostrel::Args& args);
  ostrel::Result<ostrel::Value> CreateMutex(std::string_view name, ostrel::Duration timeout);
  ostrel::Error MutextLock(const ostrel::Value& mutex);
  ostrel::Result<bool> MutextUnLock(const ostrel::Value& mutex);
  std::pair<ostrel::Value, bool> LoadOrStore(const ostrel::Value& key, const ostrel::Value& value);
  ostrel::Value LoadOrStoreDefault(const ostrel::Value& key, const ostrel::Value& value,
                                   const ostrel::Value& def);
  std::pair<ostrel::Value, bool> RemoveAndGet(const ostrel::Value& key);
  ostrel::Error SetMapValue(std::string_view key, const ostrel::Value& value);
  ostrel::Result<ostrel::Value> GetMapValue(std::string_view key);
  ostrel::Result<bool> RemoveMapValue(std::string_view key);

 private:
  struct Hot {
    InnerTarget target;
    std::string plugID;
    std::weak_ptr<ostrel::Object> owner;
  };
  using HotRef = std::shared_ptr<const Hot>;

  HotRef Current() { return hot_.Resolve(); }
  void EditHot(const std::function<void(Hot&)>& edit) { hot_.Edit(edit); }

  std::atomic<std::int32_t> release_flag_{0};
  EndpointSnapshot<Hot> hot_;
};

std::unique_ptr<InnerPlug> NewInnerPlug2(const std::shared_ptr<ostrel::Object>& owner);

}  // namespace plg::plgbase
