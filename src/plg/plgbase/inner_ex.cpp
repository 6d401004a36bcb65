// InnerEx: configuration, target resolution, the publish queue, documents from the template
// and status texts.
#include "plg/plgbase/inner_ex.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/object_dna.h"
#include "ostrel/format.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr int kPubQueueSize = 1024;

}  // namespace

InnerEx::InnerEx() = default;

InnerEx::~InnerEx() {
  ostrel::MutexLock lock(mu_);
  ReleasePubQueueLocked();
}

std::shared_ptr<InnerEx> NewInnerEx() {
  return std::make_shared<InnerEx>();
}

Value InnerEx::Self() {
  return Value(weak_from_this().lock());
}

void InnerEx::ChangeIdLocked(std::string_view id) {
  UnSubscribePreLocked();
  InnerTarget target = MakeInnerTarget(FindPluginByID(id));
  EditHot([&](Hot& h) {
    h.plugID = id;
    h.target = std::move(target);
  });
  confIsChanged_ = true;
}

ostrel::Error InnerEx::ReloadConf(const SVRef& conf) {
  ostrel::MutexLock lock(mu_);
  confIsChanged_ = false;
  if (!conf || !*conf) {
    ResetLocked();
    return nullptr;
  }
  if (!conf->IsObject()) {
    const std::string id = conf->String();
    if (id != hot_.Load()->plugID) {
      queued_ = false;
      ChangeIdLocked(id);
    }
    return nullptr;
  }
  const std::string id = conf->StringByName("id", "");
  if (!id.empty() && id != hot_.Load()->plugID) ChangeIdLocked(id);
  if (conf->Exists("templ")) {
    std::string templ =
        goutils::utils::ReplacePlaceholder(conf->StringByName("templ", ""), "$$", "$$");
    if (templ != templ_) {
      templ_ = std::move(templ);
      confIsChanged_ = true;
    }
  }
  if (conf->Exists("jsonfields")) jsonfields_ = conf->StringByName("jsonfields", "");
  if (conf->Exists("topic")) {
    std::string topic =
        goutils::utils::ReplacePlaceholder(conf->StringByName("topic", ""), "$$", "$$");
    EditHot([&](Hot& h) { h.task_topic = std::move(topic); });
  }
  if (conf->Exists("topic-prefix")) {
    std::string prefix = conf->StringByName("topic-prefix", "");
    EditHot([&](Hot& h) { h.prefix = std::move(prefix); });
  }
  const std::string pubque = conf->StringByName("pubque", "");
  if (pubque != pubque_) {
    ReleasePubQueueLocked();
    pubque_ = pubque;
  }
  if (!pubque.empty()) {
    if (!pubqueTask_) {
      pubqueTask_ = ostrel::gotask::chantask::DefaultChanTaskHub()
                        .CheckGetChanTask(pubque, kPubQueueSize)
                        .first;
    }
    queued_ = true;
  } else {
    queued_ = false;
  }
  return nullptr;
}

ostrel::Error InnerEx::ReloadTaskConf(const SVRef& conf, IntervalHooks hooks) {
  if (!conf || !*conf) return nullptr;
  const std::string topic = conf->StringByName("topic", "");
  if (!topic.empty()) SetTaskTopic(topic);
  if (conf->Exists("interval")) {
    task_.Apply(conf->AsInt64("interval", 0), CheckDNA(), std::move(hooks),
                [weak = weak_from_this()] {
                  auto self = weak.lock();
                  return !self || self->ReleaseFlag() == 1;
                });
  }
  return nullptr;
}

ostrel::Error InnerEx::ReloadConfAndSubscribe(const SVRef& conf, InnerSubscribeCallBack cb) {
  (void)ReloadConf(conf);  // always succeeds
  return SubscribeFromConf(conf, std::move(cb));
}

namespace {

std::string ConfTopic(const SuperValue& conf) {
  return ReplacePlaceholderForFileName(
      goutils::utils::ReplacePlaceholder(conf.StringByName("topic", ""), "$$", "$$"));
}

}  // namespace

ostrel::Error InnerEx::SubscribeFromConf(const SVRef& conf, InnerSubscribeCallBack cb) {
  if (!conf || !*conf) return nullptr;
  return Subscribe(ConfTopic(*conf), std::move(cb));
}

ostrel::Error InnerEx::SubscribeFromConfEx(const SVRef& conf, InnerSubFunc cb) {
  if (!conf || !*conf) return nullptr;
  return Sub(ConfTopic(*conf), std::move(cb));
}

void InnerEx::SetInnerPlugId(std::string_view id) {
  ostrel::MutexLock lock(mu_);
  if (id == hot_.Load()->plugID) return;
  UnSubscribePreLocked();
  EditHot([&](Hot& h) {
    h.plugID = id;
    h.target = InnerTarget();
  });
}

void InnerEx::SetPlug(ostrel::ObjectRef obj) {
  InnerTarget target = MakeInnerTarget(std::move(obj));
  EditHot([&](Hot& h) { h.target = std::move(target); });
}

void InnerEx::SetTaskTopic(std::string_view topic) {
  EditHot([&](Hot& h) { h.task_topic = topic; });
}

void InnerEx::ConfigJsonFields(std::string_view fields) {
  ostrel::MutexLock lock(mu_);
  jsonfields_ = fields;
}

void InnerEx::ConfigOwnerPlug(const std::shared_ptr<ostrel::Object>& owner) {
  EditHot([&](Hot& h) { h.owner = owner; });
}

void InnerEx::SetSubscribeTopicLocked(std::string_view topic) {
  EditHot([&](Hot& h) { h.subscribe_topic = topic; });
}

void InnerEx::SetTypeStr(std::string_view type) {
  EditHot([&](Hot& h) { h.type_str = type; });
}

void InnerEx::ReleasePubQueueLocked() {
  queued_ = false;
  if (!pubqueTask_) return;
  pubqueTask_.reset();
  // Gives back this endpoint's use; the last user's release stops the queue's worker.
  (void)ostrel::gotask::chantask::DefaultChanTaskHub().ReleaseChanTask(pubque_);
}

void InnerEx::ResetLocked() {
  ReleasePubQueueLocked();
  UnSubscribePreLocked();
  EditHot([](Hot& h) {
    h.plugID.clear();
    h.target = InnerTarget();
  });
}

void InnerEx::Reset() {
  ostrel::MutexLock lock(mu_);
  ResetLocked();
}

void InnerEx::Release() {
  std::int32_t live = 0;
  if (!release_flag_.compare_exchange_strong(live, 1)) return;
  ostrel::MutexLock lock(mu_);
  UnSubscribePreLocked();
  EditHot([](Hot& h) {
    h.target = InnerTarget();
    h.owner.reset();
  });
  ReleasePubQueueLocked();
}

std::string InnerEx::GetInnerPlugId() const {
  return hot_.Load()->plugID;
}

std::string InnerEx::GetOutputTopic() const {
  return hot_.Load()->task_topic;
}

std::string InnerEx::TypeStr() const {
  return hot_.Load()->type_str;
}

bool InnerEx::ConfIsChanged() const {
  ostrel::MutexLock lock(mu_);
  return confIsChanged_;
}

std::uint32_t InnerEx::CheckDNA() {
  std::uint32_t dna = objdna_.load();
  if (dna != 0) return dna;
  const std::uint32_t fresh = goutils::utils::NewObjectDNA();
  return objdna_.compare_exchange_strong(dna, fresh) ? fresh : dna;
}

ostrel::ObjectRef InnerEx::CheckGetPlug() {
  return Current()->target.obj;
}

bool InnerEx::IsValid() {
  return ReleaseFlag() == 0 && Current()->target;
}

std::pair<std::shared_ptr<ostrel::subpub::IPub>, bool> InnerEx::TryGetIPub() {
  HotRef h = Current();
  if (!h->target.pub) return {nullptr, false};
  return {std::shared_ptr<ostrel::subpub::IPub>(h->target.obj, h->target.pub), true};
}

bool InnerEx::SupportIPub() {
  return Current()->target.pub != nullptr;
}

bool InnerEx::SupportISub() {
  return Current()->target.sub != nullptr;
}

std::shared_ptr<goutils::utils::IRequestIntf> InnerEx::CheckGetRequestIntf() {
  if (ReleaseFlag() != 0) return nullptr;
  HotRef h = Current();
  if (!h->target.request) return nullptr;
  return std::shared_ptr<goutils::utils::IRequestIntf>(h->target.obj, h->target.request);
}

std::shared_ptr<goutils::utils::IGetValue> InnerEx::CheckGetValueIntf() {
  if (ReleaseFlag() != 0) return nullptr;
  HotRef h = Current();
  if (!h->target.getvalue) return nullptr;
  return std::shared_ptr<goutils::utils::IGetValue>(h->target.obj, h->target.getvalue);
}

std::string InnerEx::GetTempl() const {
  std::string templ;
  {
    ostrel::MutexLock lock(mu_);
    templ = templ_;
  }
  return ExpandEndpointTempl(std::move(templ), hot_.Load()->owner.lock());
}

SuperValue InnerEx::CreateReportJSONCache(bool cached) const {
  bool has_templ;
  {
    ostrel::MutexLock lock(mu_);
    has_templ = !templ_.empty();
  }
  if (has_templ) {
    auto [doc, err] = myproj::wrapper::NewSVFromBufCache(GetTempl(), cached);
    if (!err && doc) return std::move(*doc);
  }
  return myproj::wrapper::NewSVObjectCache(cached);
}

SuperValue InnerEx::CreateReportJSON() const {
  return CreateReportJSONCache(false);
}

void InnerEx::FillTempl(SuperValue& doc) const {
  {
    ostrel::MutexLock lock(mu_);
    if (templ_.empty()) return;
  }
  auto [parsed, err] = myproj::wrapper::NewSVFromBufCache(GetTempl(), true);
  if (err || !parsed) return;
  doc.CopyFromCache(*parsed, false);
  parsed->Clear();
}

std::string InnerEx::String() const {
  HotRef h = hot_.Load();
  if (!h->subscribe_topic.empty()) return ostrel::Sprintf("InnerEx-%s", h->subscribe_topic);
  if (auto owner = h->owner.lock()) {
    return ostrel::Sprintf("%v(%s)-InnerEx", owner, ObjectTypeName(owner));
  }
  return ostrel::Sprintf("%p-InnerEx", static_cast<const void*>(this));
}

std::string InnerEx::StatusString() const {
  HotRef h = hot_.Load();
  if (h->target) {
    return ostrel::Sprintf("%s-%s(%p)-%s", h->plugID, ObjectTypeName(h->target.obj),
                           static_cast<const void*>(h->target.obj.get()), h->task_topic);
  }
  return ostrel::Sprintf("%s(nil)", h->plugID);
}

}  // namespace plg::plgbase
