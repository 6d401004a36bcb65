// InnerOutput: configuration, target resolution, status documents and deliveries.
#include "plg/plgbase/inner_output.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

// The order of OutputData, OutputBuffer and SendStatus: IDispatchData, the subscribe
// centre, ISendKVs. `dispatch` false leaves IDispatchData out (the buffer outputs).
void DeliverOutput(const InnerTarget& t, bool dispatch, std::string_view topic, const Value& sender,
                   const Value& data, const Value& tag) {
  if (dispatch && t.dispatch) {
    (void)t.dispatch->DispatchData(topic, sender, data, tag);  // errors are the target's own
  } else if (t.getsub) {
    if (auto centre = t.getsub->GetSubscriber()) centre->DispatchData(topic, sender, data, tag);
  } else if (t.send) {
    (void)t.send->SendKVs(topic, std::span<const Value>(&data, 1));  // its errors are its own
  }
}

}  // namespace

InnerOutput::InnerOutput() = default;

std::shared_ptr<InnerOutput> NewInnerOutput() {
  return std::make_shared<InnerOutput>();
}

Value InnerOutput::Self() {
  return Value(weak_from_this().lock());
}

InnerOutput::HotRef InnerOutput::Target() {
  if (ReleaseFlag() != 0) return nullptr;
  HotRef h = hot_.Resolve();
  return h->target ? h : nullptr;
}

ostrel::Error InnerOutput::ReloadConf(const std::shared_ptr<SuperValue>& conf,
                                      IntervalHooks hooks) {
  if (!conf || !*conf) return nullptr;
  const std::string id = conf->StringByName("id", "");
  const std::string topic = conf->StringByName("topic", "");
  const std::string tag = conf->StringByName("tag", "");
  InnerTarget target;
  if (!id.empty()) target = MakeInnerTarget(FindPluginByID(id));
  EditHot([&](Hot& h) {
    if (!id.empty()) {
      h.plugID = id;
      h.target = std::move(target);
    }
    if (!topic.empty()) h.topic = topic;
    if (!tag.empty()) h.outTag = tag;
  });
  if (conf->Exists("templ")) {
    ostrel::MutexLock lock(mu_);
    templ_ = conf->StringByName("templ", "");
  }
  if (conf->Exists("interval")) {
    task_.Apply(conf->AsInt64("interval", 0), CheckDNA(), std::move(hooks),
                [weak = weak_from_this()] {
                  auto self = weak.lock();
                  return !self || self->ReleaseFlag() != 0;
                });
  }
  return nullptr;
}

void InnerOutput::SetPlug(ostrel::ObjectRef obj) {
  InnerTarget target = MakeInnerTarget(std::move(obj));
  EditHot([&](Hot& h) { h.target = std::move(target); });
}

void InnerOutput::ConfigOwnerPlug(const std::shared_ptr<ostrel::Object>& owner) {
  EditHot([&](Hot& h) { h.owner = owner; });
}

void InnerOutput::Release() {
  release_flag_.store(1);
  EditHot([](Hot& h) { h.target = InnerTarget(); });
}

std::string InnerOutput::OutputTopic() const {
  return hot_.Load()->topic;
}

std::string InnerOutput::PlugID() const {
  return hot_.Load()->plugID;
}

std::uint32_t InnerOutput::CheckDNA() {
  std::uint32_t dna = objdna_.load();
  if (dna != 0) return dna;
  const std::uint32_t fresh = goutils::utils::NewObjectDNA();
  return objdna_.compare_exchange_strong(dna, fresh) ? fresh : dna;
}

std::string InnerOutput::GetTempl() const {
  std::string templ;
  {
    ostrel::MutexLock lock(mu_);
    templ = templ_;
  }
  return ExpandEndpointTempl(std::move(templ), hot_.Load()->owner.lock());
}

SuperValue InnerOutput::CreateReportJSON() const {
  bool has_templ;
  {
    ostrel::MutexLock lock(mu_);
    has_templ = !templ_.empty();
  }
  if (has_templ) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(GetTempl());
    if (!err && doc) return std::move(*doc);
  }
  return myproj::wrapper::NewSVObject();
}

void InnerOutput::OutputData(std::string_view topic, const Value& data, const Value& sender,
                             const Value& tag) {
  HotRef h = Target();
  if (!h) return;
  const std::string_view to = topic.empty() ? std::string_view(h->topic) : topic;
  if (tag.IsNull()) {
    DeliverOutput(h->target, true, to, sender, data, Value(h->outTag));
  } else {
    DeliverOutput(h->target, true, to, sender, data, tag);
  }
}

void InnerOutput::OutputBuffer(const ostrel::Bytes& bytes) {
  if (HotRef h = Target()) DeliverOutput(h->target, true, h->topic, Self(), Value(bytes), Value());
}

void InnerOutput::OutputBufferEx(const ostrel::Bytes& bytes, const Value& sender,
                                 const Value& tag) {
  if (HotRef h = Target()) DeliverOutput(h->target, false, h->topic, sender, Value(bytes), tag);
}

void InnerOutput::OutputBufferTag(const ostrel::Bytes& bytes, const Value& tag) {
  if (HotRef h = Target()) DeliverOutput(h->target, false, h->topic, Self(), Value(bytes), tag);
}

void InnerOutput::SendStatus(std::string_view text) {
  if (HotRef h = Target()) DeliverOutput(h->target, true, h->topic, Self(), Value(text), Value());
}

void InnerOutput::SendJsonFunc(std::string_view topic, const FillCheckFunc& fill) {
  HotRef h = Target();
  if (!h) return;
  const InnerTarget& t = h->target;
  if (!t.dispatch && !t.getsub && !t.send) return;
  auto doc = std::make_shared<SuperValue>(CreateReportJSON());
  if (fill && !fill(*doc)) return;
  DeliverOutput(t, true, topic, Self(), Value(doc), Value());
}

void InnerOutput::SendStatusFunc(const std::function<void(SuperValue&)>& fill) {
  SendJsonFunc(OutputTopic(), [&](SuperValue& doc) {
    if (fill) fill(doc);
    return true;
  });
}

void InnerOutput::SendStatusFuncEx(const FillCheckFunc& fill) {
  SendJsonFunc(OutputTopic(), fill);
}

}  // namespace plg::plgbase
