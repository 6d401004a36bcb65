// The publisher half: reload, open (events subscribed before the start) and the lock-free
// publish path with its topic composition.
#include "sp/sputils/sp_base_pub.h"

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"
#include "sp/sputils/conn_contract.h"
#include "sp/sputils/sv_conf_map.h"

namespace sp::sputils {
namespace {

std::atomic<std::uint32_t> pub_session_n{0};

}  // namespace

SpBasePub::SpBasePub(std::string prefix)
    : SpBaseHalf(std::move(prefix), Texts{"checkPubNode->checkGetObj", "closePub->ReleaseRef",
                                          "pub", &pub_session_n}) {}

ostrel::Error SpBasePub::ReloadConf(const myproj::wrapper::SuperValue* conf, const SubFunc& fn) {
  const ostrel::StrMapRef map = SV2ConfMap(conf, nullptr);
  return ReloadConfMap(map.get(), fn);
}

ostrel::Error SpBasePub::ReloadConfString(std::string_view text, const SubFunc& fn) {
  ostrel::StrMap map;
  map.URLFormDecode(text);
  return ReloadConfMap(&map, fn);
}

ostrel::Error SpBasePub::ReloadConfMap(const ostrel::StrMap* map, const SubFunc& fn) {
  ostrel::WriterLock lock(lk_);
  if (map == nullptr || map->empty()) {
    CloseLocked();
    return nullptr;
  }
  if (ConfText(*map) == Load()->conftext) return nullptr;
  CloseLocked();
  Update([&](View& v) {
    v.topic = map->StringByName("topic", "");
    v.topicprefix = map->StringByName("topicprefix", "");
    v.topicsuffix = map->StringByName("topicsuffix", "");
    v.templ = map->StringByName("templ", "");
    v.deftopic = v.topicprefix + v.topic + v.topicsuffix;
  });
  SetConfText(*map);
  return OpenLocked(*map, fn);
}

ostrel::Error SpBasePub::OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) {
  if (ostrel::Error err = OpenConnection(map)) return err;
  const auto v = Load();
  ostrel::Value arg;
  if (auto* conv = dynamic_cast<ArgsConverter*>(v->obj.get())) arg = conv->ConvertArgs(0, map);
  if (WantsEvents(map) && fn) {
    for (std::string_view topic : {kTopicNotify, kTopicNotifyExt, kTopicExchange})
      SubscribeTopic(topic, fn);
  }
  // A connection that cannot publish leaves the half invalid rather than calling nothing.
  auto* pub = dynamic_cast<ostrel::subpub::IPub*>(v->obj.get());
  Update([&](View& next) {
    next.pub = pub;
    next.hasarg = !arg.IsNull();
    next.arg = std::move(arg);
  });
  const ostrel::Error err = v->conn->CheckStart();
  // A start failure is the connection's to report, through its events.
  OpenStep(err == ostrel::ErrUnsupported() ? "2, checkstart unsupoort!" : "2");
  return nullptr;
}

int SpBasePub::Pub(std::string_view topic, int max, ostrel::Args values) {
  const auto v = Load();
  if (v->pub == nullptr) return -1;
  std::string composed;
  if (topic.empty()) {
    topic = v->deftopic;
  } else if (!v->topicprefix.empty() || !v->topicsuffix.empty()) {
    composed = v->topicprefix;
    composed.append(topic).append(v->topicsuffix);
    topic = composed;
  }
  if (v->hasarg) values.push_back(v->arg);
  return v->pub->Pub(topic, max, values);
}

void SpBasePub::CheckPubFunc(const std::function<void()>& fn) {
  if (Valid()) fn();
}

void SpBasePub::CheckPubJSONFunc(std::string_view topic, int max,
                                 const std::function<void(myproj::wrapper::SuperValue&)>& fn) {
  if (!Valid()) return;
  myproj::wrapper::SuperValue doc = CreateTemplateJSON(true);
  fn(doc);
  std::string text = doc.AsJSONStringEx(false, false);
  doc.Clear();
  (void)Pub(topic, max, ostrel::Args{ostrel::Value(std::move(text))});  // best effort
}

myproj::wrapper::SuperValue SpBasePub::CreateTemplateJSON(bool pooled) const {
  const auto v = Load();
  if (v->templ.empty()) return myproj::wrapper::NewSVObjectCache(pooled);
  return myproj::wrapper::NewSVObjectFromBufIfErrThenNewCache(v->templ, pooled);
}

bool SpBasePub::Valid() const {
  return Load()->pub != nullptr;
}

std::string SpBasePub::GetDefaultTopic() const {
  return Load()->deftopic;
}

}  // namespace sp::sputils
