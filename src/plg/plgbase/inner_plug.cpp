// InnerPlug: resolution with the released-target rule and the service operations.
#include "plg/plgbase/inner_plug.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/format.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase {

using ostrel::Value;

namespace {

const ostrel::Error& ErrInnerPlugReleased() {
  static const ostrel::Error err = ostrel::NewError("当前插件已经被释放");
  return err;
}

}  // namespace

InnerPlug::InnerPlug(const std::shared_ptr<ostrel::Object>& owner)
    : hot_(Hot{InnerTarget(), "", owner}) {}

std::unique_ptr<InnerPlug> NewInnerPlug2(const std::shared_ptr<ostrel::Object>& owner) {
  return std::make_unique<InnerPlug>(owner);
}

void InnerPlug::ConfigOwnerPlug(const std::shared_ptr<ostrel::Object>& owner) {
  EditHot([&](Hot& h) { h.owner = owner; });
}

void InnerPlug::ConfigInnerPlug(ostrel::ObjectRef obj) {
  InnerTarget target = MakeInnerTarget(std::move(obj));
  EditHot([&](Hot& h) { h.target = std::move(target); });
}

void InnerPlug::ConfigInnerPlugId(std::string_view id) {
  if (id == hot_.Load()->plugID) return;
  InnerTarget target = id.empty() ? InnerTarget() : MakeInnerTarget(FindPluginByID(id));
  EditHot([&](Hot& h) {
    h.plugID = id;
    h.target = std::move(target);
  });
}

bool InnerPlug::ReloadConf(const std::shared_ptr<myproj::wrapper::SuperValue>& conf) {
  if (!conf || !*conf) {
    ConfigInnerPlugId("");
  } else if (!conf->IsObject()) {
    ConfigInnerPlugId(conf->String());
  } else if (std::string id = conf->StringByName("id", ""); !id.empty()) {
    ConfigInnerPlugId(id);
  }
  return false;
}

ostrel::ObjectRef InnerPlug::GetPlg() const {
  return hot_.Load()->target.obj;
}

std::string InnerPlug::GetInnerPlugID() const {
  return hot_.Load()->plugID;
}

std::string InnerPlug::TypeStr() const {
  return hot_.Load()->plugID;
}

ostrel::ObjectRef InnerPlug::CheckGetPlug() {
  return Current()->target.obj;
}

bool InnerPlug::IsValid() {
  return ReleaseFlag() == 0 && Current()->target;
}

std::string InnerPlug::String() const {
  HotRef h = hot_.Load();
  if (h->target) return ostrel::Sprintf("[%s]%v", h->plugID, h->target.obj);
  return ostrel::Sprintf("[%s]NULL", h->plugID);
}

void InnerPlug::Release() {
  release_flag_.store(1);
  EditHot([](Hot& h) { h.target = InnerTarget(); });
}

ostrel::Error InnerPlug::DispatchData(std::string_view topic, const Value& sender,
                                      const Value& data, const Value& tag) {
  if (ReleaseFlag() != 0) return ostrel::NewError("已经被释放");
  HotRef h = Current();
  if (!h->target) return ostrel::Errorf("找不到内置插件[%s]", h->plugID);
  return TryDispatchData(h->target.obj, topic, sender, data, tag);
}

ostrel::Result<std::string> InnerPlug::SubscribeEx(std::string_view topic, const Value& subscriber,
                                                   InnerSubscribeCallBack cb) {
  if (ReleaseFlag() != 0) return {"", ErrInnerPlugReleased()};
  if (topic.empty()) return {"", ostrel::NewError("请指定订阅主题!")};
  HotRef h = Current();
  const InnerTarget& t = h->target;
  if (!t) return {"", ostrel::Errorf("[%s]找不到对应的插件进行订阅", h->plugID)};
  if (t.subscribeEx) return t.subscribeEx->SubscribeChannelEx(topic, subscriber, std::move(cb));
  if (t.subscribe) {
    t.subscribe->SubscribeChannel(topic, subscriber, std::move(cb));
    return {std::string(topic), nullptr};
  }
  if (auto centre = t.getsub ? t.getsub->GetSubscriber() : nullptr) {
    centre->SubscribeChannel(topic, subscriber, std::move(cb));
    return {std::string(topic), nullptr};
  }
  return {"", ostrel::Errorf("[%s]插件[%v]不能进行阅", h->plugID, t.obj)};
}

void InnerPlug::UnSubscribeEx(std::string_view topic, const Value& subscriber) {
  // A subscription that was not there is already gone.
  HotRef h = Current();
  if (h->target.unsubscribe) {
    (void)h->target.unsubscribe->UnsubscribeChannel(topic, subscriber);
  } else if (h->target.getsub) {
    if (auto centre = h->target.getsub->GetSubscriber()) {
      (void)centre->UnsubscribeChannel(topic, subscriber);
    }
  }
}

Value InnerPlug::DoRequest(const ostrel::Args& args) {
  HotRef h = Current();
  if (!h->target) return Value(ostrel::NewError("内置插件不存在"));
  if (!h->target.request) return Value(ostrel::NewError("内置插件不支持IRequestIntf接口"));
  return h->target.request->DoRequest(args);
}

Value InnerPlug::PickOne(const ostrel::Args& args) {
  HotRef h = Current();
  if (!h->target) return Value();
  if (!h->target.pickone) return Value(h->target.obj);
  return h->target.pickone->PickOne(args);
}

bool InnerPlug::GradeOne(const Value& item, int grade, const ostrel::Args& args) {
  HotRef h = Current();
  if (!h->target.pickone) return false;
  h->target.pickone->GradeOne(item, grade, args);
  return true;
}

bool InnerPlug::ReleaseOne(const Value& item, const ostrel::Args& args) {
  HotRef h = Current();
  if (!h->target.pickone) return false;
  h->target.pickone->ReleaseOne(item, args);
  return true;
}

ostrel::Result<Value> InnerPlug::CreateMutex(std::string_view name, ostrel::Duration timeout) {
  if (ReleaseFlag() != 0) return {Value(), ErrInnerPlugReleased()};
  HotRef h = Current();
  if (!h->target.mutex) {
    return {Value(),
            ostrel::Errorf("[%s]插件[%v]不支持IMutexOpera", h->plugID, Value(h->target.obj))};
  }
  return h->target.mutex->CreateMutex(name, timeout);
}

ostrel::Error InnerPlug::MutextLock(const Value& mutex) {
  if (ReleaseFlag() != 0) return ErrInnerPlugReleased();
  HotRef h = Current();
  if (!h->target.mutex) {
    return ostrel::Errorf("[%s]插件[%v]不支持IMutexOpera", h->plugID, Value(h->target.obj));
  }
  return h->target.mutex->MutextLock(mutex);
}

ostrel::Result<bool> InnerPlug::MutextUnLock(const Value& mutex) {
  if (ReleaseFlag() != 0) return {false, ErrInnerPlugReleased()};
  HotRef h = Current();
  if (!h->target.mutex) {
    return {false,
            ostrel::Errorf("[%s]插件[%v]不支持IMutexOpera", h->plugID, Value(h->target.obj))};
  }
  return h->target.mutex->MutextUnLock(mutex);
}

std::pair<Value, bool> InnerPlug::LoadOrStore(const Value& key, const Value& value) {
  HotRef h = Current();
  if (!h->target.syncmap) return {Value(), false};
  return h->target.syncmap->LoadOrStore(key, value);
}

Value InnerPlug::LoadOrStoreDefault(const Value& key, const Value& value, const Value& def) {
  HotRef h = Current();
  if (!h->target.syncmap) return def;
  return h->target.syncmap->LoadOrStore(key, value).first;
}

std::pair<Value, bool> InnerPlug::RemoveAndGet(const Value& key) {
  HotRef h = Current();
  if (!h->target.syncmap) return {Value(), false};
  return h->target.syncmap->RemoveAndGet(key);
}

ostrel::Error InnerPlug::SetMapValue(std::string_view key, const Value& value) {
  HotRef h = Current();
  if (ostrel::Error err = PlgMapRefusal(ReleaseFlag() != 0, h->target, h->plugID)) return err;
  return h->target.map->SetValue(key, value);
}

ostrel::Result<Value> InnerPlug::GetMapValue(std::string_view key) {
  HotRef h = Current();
  if (ostrel::Error err = PlgMapRefusal(ReleaseFlag() != 0, h->target, h->plugID))
    return {Value(), err};
  return h->target.map->GetValue(key);
}

ostrel::Result<bool> InnerPlug::RemoveMapValue(std::string_view key) {
  HotRef h = Current();
  if (ostrel::Error err = PlgMapRefusal(ReleaseFlag() != 0, h->target, h->plugID))
    return {false, err};
  return h->target.map->RemoveValue(key);
}

}  // namespace plg::plgbase
