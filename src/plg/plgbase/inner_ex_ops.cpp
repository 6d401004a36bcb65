// InnerEx: deliveries, publications, subscriptions and the services it forwards, each
// trying the target's capabilities in its fixed order.
#include <cstring>

#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/sv_request.h"
#include "goutils/utils/anyvalue.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/format.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/io.h"
#include "ostrel/subpub/subpub.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/inner_ex.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr std::string_view kNoCapability =
    "插件[%s]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter";

const ostrel::Error& ErrPlugReleased() {
  static const ostrel::Error err = ostrel::NewError("插件已经释放!");
  return err;
}

const ostrel::Error& ErrEndpointReleased() {
  static const ostrel::Error err = ostrel::NewError("当前插件已经被释放");
  return err;
}

// A prefix and a topic joined without allocating for ordinary lengths.
class TopicText {
 public:
  TopicText(std::string_view prefix, std::string_view topic) {
    if (prefix.empty()) {
      view_ = topic;
      return;
    }
    const std::size_t n = prefix.size() + topic.size();
    char* out = buf_;
    if (n > sizeof buf_) {
      heap_.resize(n);
      out = heap_.data();
    }
    std::memcpy(out, prefix.data(), prefix.size());
    std::memcpy(out + prefix.size(), topic.data(), topic.size());
    view_ = std::string_view(out, n);
  }
  TopicText(const TopicText&) = delete;
  TopicText& operator=(const TopicText&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[192];
  std::string heap_;
  std::string_view view_;
};

// Publications wait in a queue: lent byte views become owned copies.
ostrel::Args DetachArgs(const ostrel::Args& values) {
  ostrel::Args out = values;
  for (Value& v : out) {
    if (v.kind() == ostrel::Kind::Bytes && !v.AsBytes().owned()) v = Value(v.AsBytes().Detach());
  }
  return out;
}

}  // namespace

void InnerEx::WarnNoCapability(const Hot& hot) const {
  goutils::utils::GlobalLogger().WarnTypef(hot.type_str, kNoCapability, hot.plugID);
}

void InnerEx::DispatchData(std::string_view topic, const Value& sender, const Value& data,
                           const Value& tag) {
  // The data's own callback hears of a failed delivery; whether it had one changes nothing.
  if (ReleaseFlag() != 0) {
    (void)goutils::utils::TryCallBack(data, sender, ErrPlugReleased());
    return;
  }
  HotRef h = Current();
  const InnerTarget& t = h->target;
  if (!t) {
    (void)goutils::utils::TryCallBack(data, sender,
                                      ostrel::Errorf("找不到对应的插件(%s)", h->plugID));
    return;
  }
  TopicText full(h->prefix, topic.empty() ? std::string_view(h->task_topic) : topic);
  if (t.dispatch) {
    (void)t.dispatch->DispatchData(full.view(), sender, data, tag);  // its errors are its own
  } else if (t.send) {
    (void)t.send->SendKVs(full.view(), std::span<const Value>(&data, 1));  // as above
  } else if (t.getsub) {
    if (auto centre = t.getsub->GetSubscriber())
      centre->DispatchData(full.view(), sender, data, tag);
  } else {
    (void)goutils::utils::TryCallBack(data, sender, ostrel::Errorf(kNoCapability, h->plugID));
    WarnNoCapability(*h);
  }
}

void InnerEx::SendJSON(std::string_view topic, const SVRef& doc) {
  if (ReleaseFlag() != 0) return;
  DispatchData(topic, Self(), Value(doc), Value());
}

void InnerEx::SendTopicDoc(std::string_view topic, const FillFunc& fill) {
  HotRef h = Current();
  const InnerTarget& t = h->target;
  if (!t) return;
  if (!t.dispatch && !t.send && !t.getsub) {
    WarnNoCapability(*h);
    return;
  }
  auto doc = std::make_shared<SuperValue>(CreateReportJSON());
  if (fill) fill(*doc);
  std::string fields;
  {
    ostrel::MutexLock lock(mu_);
    fields = jsonfields_;
  }
  if (!fields.empty()) {
    auto selected = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    selected->CopyFromByFields(*doc, fields);
    doc = std::move(selected);
  }
  const Value data(doc);
  ostrel::Error err;
  if (t.dispatch) {
    err = t.dispatch->DispatchData(topic, Self(), data, Value());
  } else if (t.send) {
    err = t.send->SendKVs(topic, std::span<const Value>(&data, 1));
  } else if (auto centre = t.getsub->GetSubscriber()) {
    centre->DispatchData(topic, Self(), data, Value());
  }
  if (err) {
    goutils::utils::GlobalLogger().WarnTypef(h->type_str, "[%s]分发数据出现异常:%s", h->type_str,
                                             err->Error());
  }
}

void InnerEx::SendTopic(std::string_view topic, const FillFunc& fill) {
  if (ReleaseFlag() != 0) return;
  SendTopicDoc(topic, fill);
}

void InnerEx::SendTopicEx(std::string_view topic, const FillFunc& fill) {
  if (ReleaseFlag() != 0) return;
  TopicText full(hot_.Load()->prefix, topic);
  SendTopicDoc(full.view(), fill);
}

void InnerEx::SendTaskTopic(const FillFunc& fill) {
  if (ReleaseFlag() != 0) return;
  HotRef h = hot_.Load();
  SendTopicDoc(h->task_topic, fill);
}

void InnerEx::SendTopicBuffer(std::string_view topic, const ostrel::Bytes& bytes) {
  if (ReleaseFlag() != 0) return;
  HotRef h = Current();
  const InnerTarget& t = h->target;
  if (!t) return;
  TopicText full(h->prefix, topic.empty() ? std::string_view(h->task_topic) : topic);
  const Value data(bytes);
  // A byte buffer has no one to report to: the target's errors are its own.
  if (t.dispatch) {
    (void)t.dispatch->DispatchData(full.view(), Self(), data, Value());  // as said above
  } else if (t.send) {
    (void)t.send->SendKVs(full.view(), std::span<const Value>(&data, 1));  // as above
  } else if (t.getsub) {
    if (auto centre = t.getsub->GetSubscriber())
      centre->DispatchData(full.view(), Value(), data, Value());
  } else {
    WarnNoCapability(*h);
  }
}

namespace {

// The buffer outputs: IDispatchData, then the subscribe centre, then ISendKVs.
template <class Warn>
void OutputBuffer(const InnerTarget& t, std::string_view topic, const Value& sender,
                  const ostrel::Bytes& bytes, const Value& tag, const Warn& warn) {
  const Value data(bytes);
  if (t.dispatch) {
    (void)t.dispatch->DispatchData(topic, sender, data, tag);  // its errors are its own
  } else if (t.getsub) {
    if (auto centre = t.getsub->GetSubscriber()) centre->DispatchData(topic, sender, data, tag);
  } else if (t.send) {
    (void)t.send->SendKVs(topic, std::span<const Value>(&data, 1));  // its errors are its own
  } else {
    warn();
  }
}

}  // namespace

void InnerEx::OutputBufferEx(const ostrel::Bytes& bytes, const Value& sender, const Value& tag) {
  if (ReleaseFlag() != 0) return;
  HotRef h = Current();
  if (!h->target) return;
  OutputBuffer(h->target, h->task_topic, sender, bytes, tag, [&] { WarnNoCapability(*h); });
}

void InnerEx::OutputTaskBuffer(const ostrel::Bytes& bytes) {
  if (ReleaseFlag() != 0) return;
  HotRef h = Current();
  if (!h->target) return;
  OutputBuffer(h->target, h->task_topic, Value(), bytes, Value(), [&] { WarnNoCapability(*h); });
}

void InnerEx::OutputBufferTag(const ostrel::Bytes& bytes, const Value& tag) {
  if (ReleaseFlag() != 0) return;
  HotRef h = Current();
  if (!h->target) return;
  OutputBuffer(h->target, h->task_topic, Self(), bytes, tag, [] {});
}

int InnerEx::Pub(std::string_view topic, int n, const ostrel::Args& values) {
  if (ReleaseFlag() != 0) return -1;
  HotRef h = Current();
  if (!h->target.pub) return -1;
  TopicText full(h->prefix, topic.empty() ? std::string_view(h->task_topic) : topic);
  return h->target.pub->Pub(full.view(), n, values);
}

int InnerEx::PubEx(std::string_view topic, int n, const ostrel::Args& values) {
  if (ReleaseFlag() != 0) return 0;
  HotRef h = Current();
  const InnerTarget& t = h->target;
  if (!t) return 0;
  TopicText full(h->prefix, h->task_topic.empty() ? topic : std::string_view(h->task_topic));
  if (t.pub) return t.pub->Pub(full.view(), n, values);
  if (t.dispatch && !values.empty()) {
    return t.dispatch->DispatchData(full.view(), Self(), values.front(), Value()) ? -1 : 1;
  }
  return 0;
}

int InnerEx::PublishDirect(std::string_view topic, const ostrel::Args& values) {
  HotRef h = Current();
  if (!h->target.pub) return -1;
  return h->target.pub->Pub(topic, 0, values);
}

int InnerEx::Publish(std::string_view topic, const ostrel::Args& values) {
  std::shared_ptr<ostrel::gotask::chantask::ChanTask> queue;
  {
    ostrel::MutexLock lock(mu_);
    if (!queued_) return PublishDirect(topic, values);
    queue = pubqueTask_;
  }
  if (!queue) return 0;
  // A push that times out is counted by the queue; the publication is dropped.
  (void)queue->PushTask(
      [weak = weak_from_this(), topic = std::string(topic)](const ostrel::Args& args) {
        auto self = weak.lock();
        if (!self || self->ReleaseFlag() != 0) return;
        (void)self->PublishDirect(topic, args);  // no receiver is no error
      },
      DetachArgs(values));
  return 1;
}

ostrel::Error InnerEx::PubJSON(std::string_view topic, const FillFunc& fill) {
  if (ReleaseFlag() != 0) return ostrel::ErrEOF();
  SuperValue doc = CreateReportJSONCache(true);
  if (fill) fill(doc);
  (void)Publish(topic, {Value(doc.AsJSONStringEx(false, false))});  // no receiver is no error
  doc.Clear();
  return nullptr;
}

ostrel::Error InnerEx::Subscribe(std::string_view topic, InnerSubscribeCallBack cb) {
  if (ReleaseFlag() != 0) return ErrEndpointReleased();
  ostrel::MutexLock lock(mu_);
  TopicText full(hot_.Load()->prefix, topic);
  if (full.view() == hot_.Load()->subscribe_topic) return nullptr;
  HotRef h = Current();
  if (!h->target) return ostrel::Errorf("[%s]找不到对应的插件进行订阅", h->plugID);
  UnSubscribePreLocked();
  SetSubscribeTopicLocked(full.view());
  if (full.view().empty()) return ostrel::NewError("没有设定订阅主题");
  if (h->target.subscribe) {
    h->target.subscribe->SubscribeChannel(full.view(), Self(), std::move(cb));
  } else if (h->target.getsub) {
    if (auto centre = h->target.getsub->GetSubscriber()) {
      centre->SubscribeChannel(full.view(), Self(), std::move(cb));
    }
  }
  return nullptr;
}

ostrel::Result<std::string> InnerEx::SubscribeEx(std::string_view topic, const Value& subscriber,
                                                 InnerSubscribeCallBack cb) {
  if (ReleaseFlag() != 0) return {"", ErrEndpointReleased()};
  if (topic.empty()) return {"", ostrel::NewError("请指定订阅主题!")};
  HotRef h = Current();
  const InnerTarget& t = h->target;
  if (!t) return {"", ostrel::Errorf("[%s]找不到对应的插件进行订阅", h->plugID)};
  std::string full = std::string(TopicText(h->prefix, topic).view());
  if (t.subscribe) {
    t.subscribe->SubscribeChannel(full, subscriber, std::move(cb));
  } else if (auto centre = t.getsub ? t.getsub->GetSubscriber() : nullptr) {
    centre->SubscribeChannel(full, subscriber, std::move(cb));
  } else {
    return {"", ostrel::Errorf("[%s]插件[%v]不能进行阅", h->plugID, t.obj)};
  }
  return {std::move(full), nullptr};
}

void InnerEx::UnSubscribeEx(std::string_view topic, const Value& subscriber) {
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

ostrel::Error InnerEx::Sub(std::string_view topic, InnerSubFunc cb) {
  if (ReleaseFlag() != 0) return ErrEndpointReleased();
  ostrel::MutexLock lock(mu_);
  TopicText full(hot_.Load()->prefix, topic);
  if (full.view() == hot_.Load()->subscribe_topic) return nullptr;
  HotRef h = Current();
  if (!h->target) return ostrel::Errorf("[%s]找不到对应的插件进行订阅", h->plugID);
  UnSubscribePreLocked();
  SetSubscribeTopicLocked(full.view());
  if (full.view().empty()) return ostrel::NewError("没有设定订阅主题");
  if (!h->target.sub) return ostrel::NewError("不支持ISub接口");
  std::string id = ostrel::Sprintf("%s-%p", full.view(), static_cast<const void*>(this));
  h->target.sub->Sub(id, full.view(), std::move(cb));
  subid_ = std::move(id);
  return nullptr;
}

ostrel::Error InnerEx::SubEx(std::string_view session, std::string_view topic, InnerSubFunc cb) {
  if (ReleaseFlag() != 0) return ErrEndpointReleased();
  HotRef h = Current();
  TopicText full(h->prefix, topic);
  if (full.view() == h->subscribe_topic) return nullptr;
  if (!h->target) return ostrel::Errorf("[%s]找不到对应的插件进行订阅", h->plugID);
  if (!h->target.sub) return ostrel::NewError("不支持ISub接口");
  h->target.sub->Sub(session, full.view(), std::move(cb));
  return nullptr;
}

bool InnerEx::Unsub(std::string_view session, std::string_view topic) {
  HotRef h = Current();
  return h->target.unsub != nullptr && h->target.unsub->Unsub(session, topic);
}

void InnerEx::UnSubscribePre() {
  ostrel::MutexLock lock(mu_);
  UnSubscribePreLocked();
}

void InnerEx::UnSubscribePreLocked() {
  HotRef h = Current();
  const std::string& topic = h->subscribe_topic;
  const InnerTarget& t = h->target;
  if (topic.empty() || !t) return;
  // A subscription the target no longer holds is already gone.
  if (!subid_.empty()) {
    if (t.unsub) (void)t.unsub->Unsub(subid_, topic);
    subid_.clear();
  } else if (t.unsubscribe) {
    (void)t.unsubscribe->UnsubscribeChannel(topic, Self());
  } else if (t.getsub) {
    if (auto centre = t.getsub->GetSubscriber()) (void)centre->UnsubscribeChannel(topic, Self());
  }
  SetSubscribeTopicLocked("");
}

void InnerEx::RequestSV(const SuperValue& request, SuperValue* response) {
  if (response == nullptr) return;
  auto fail = [&](const std::string& msg) {
    response->SetKeyValue("code", -1);
    response->SetKeyValue("msg", msg);
  };
  if (ReleaseFlag() != 0) return fail("ReleaseFlag==1, 无法进行调用RequestSV");
  HotRef h = Current();
  if (!h->target) return fail(ostrel::Sprintf("%s is nil, 无法进行调用RequestSV", h->plugID));
  if (!h->target.svrequest) {
    return fail(ostrel::Sprintf("%s 不支持ISVRequest, 无法进行调用RequestSV", h->plugID));
  }
  h->target.svrequest->RequestSV(request, *response);
}

ostrel::Error InnerEx::SetValue(std::string_view key, const Value& value) {
  HotRef h = Current();
  if (ostrel::Error err = PlgMapRefusal(ReleaseFlag() != 0, h->target, h->plugID)) return err;
  return h->target.map->SetValue(key, value);
}

ostrel::Result<Value> InnerEx::GetValue(std::string_view key) {
  HotRef h = Current();
  if (ostrel::Error err = PlgMapRefusal(ReleaseFlag() != 0, h->target, h->plugID))
    return {Value(), err};
  return h->target.map->GetValue(key);
}

ostrel::Result<bool> InnerEx::RemoveValue(std::string_view key) {
  HotRef h = Current();
  if (ostrel::Error err = PlgMapRefusal(ReleaseFlag() != 0, h->target, h->plugID))
    return {false, err};
  return h->target.map->RemoveValue(key);
}

bool InnerEx::AddListener(const Value& a, const Value& b, Listener cb) {
  HotRef h = Current();
  if (!h->target.listener) return false;
  h->target.listener->AddListener(a, b, std::move(cb));
  return true;
}

void InnerEx::RemoveListener(const Value& a, const Value& b) {
  HotRef h = Current();
  if (h->target.listener) h->target.listener->RemoveListener(a, b);
}

}  // namespace plg::plgbase
