// The subscriber half: reload, open with the connection started before subscribing, and
// the pass-through publish and action.
#include "sp/sputils/sp_base_sub.h"

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"
#include "sp/sputils/conn_contract.h"
#include "sp/sputils/sv_conf_map.h"

namespace sp::sputils {
namespace {

std::atomic<std::uint32_t> sub_session_n{0};

}  // namespace

SpBaseSub::SpBaseSub(std::string prefix)
    : SpBaseHalf(std::move(prefix),
                 Texts{"checkSub->AddSession", "closeSub->DelSession", "sub", &sub_session_n}) {}

ostrel::Error SpBaseSub::ReloadConf(const myproj::wrapper::SuperValue* conf, const SubFunc& fn) {
  const ostrel::StrMapRef map = SV2ConfMap(conf, nullptr);
  return ReloadConfMap(map.get(), fn);
}

ostrel::Error SpBaseSub::ReloadConfString(std::string_view text, const SubFunc& fn) {
  ostrel::StrMap map;
  map.URLFormDecode(text);
  return ReloadConfMap(&map, fn);
}

ostrel::Error SpBaseSub::ReloadConfMap(const ostrel::StrMap* map, const SubFunc& fn) {
  ostrel::WriterLock lock(lk_);
  if (map == nullptr) {
    CloseLocked();
    return nullptr;
  }
  if (ConfText(*map) == Load()->conftext) return nullptr;
  CloseLocked();
  SetConfText(*map);
  return OpenLocked(*map, fn);
}

ostrel::Error SpBaseSub::OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) {
  if (ostrel::Error err = OpenConnection(map)) {
    if (logger_ != nullptr) logger_->LogPrintf(3, "创建插件异常:%s", ostrel::ErrText(err));
    return err;
  }
  const auto v = Load();
  const ostrel::Error err = v->conn->CheckStart();
  if (err == ostrel::ErrUnsupported()) {
    OpenStep("2, checkstart unsupoort!");
  } else if (err) {
    OpenStep(ostrel::Sprintf("2, checkstart err:%s", ostrel::ErrText(err)));
  } else {
    OpenStep("2");
  }
  if (WantsEvents(map)) {
    for (std::string_view topic : {kTopicNotifyExt, kTopicNotify, kTopicExchange})
      SubscribeTopic(topic, fn);
  }
  std::string datatopic = map.StringByName("topic", "");
  if (datatopic.empty()) datatopic = kTopicData;
  SubscribeTopic(datatopic, fn);
  auto* pub = dynamic_cast<ostrel::subpub::IPub*>(v->obj.get());
  Update([&](View& next) {
    next.datatopic = std::move(datatopic);
    next.pub = pub;
  });
  return nullptr;
}

int SpBaseSub::Pub(std::string_view topic, int max, const ostrel::Args& values) {
  const auto v = Load();
  return v->pub == nullptr ? -1 : v->pub->Pub(topic, max, values);
}

ostrel::Result<ostrel::Value> SpBaseSub::ExecuteAction(int action, const ostrel::Args& values) {
  const auto v = Load();
  if (!v->conn) return {ostrel::Value(), ostrel::ErrInvalidObject()};
  return v->conn->ExecuteAction(action, values);
}

std::string SpBaseSub::GetDefaultTopic() const {
  return Load()->datatopic;
}

}  // namespace sp::sputils
