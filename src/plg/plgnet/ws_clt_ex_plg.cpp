// The WebSocket bridge plug-in: configuration and its client, local subscriptions forwarded
// to the server, publications in call order, release and the status and action pages.
#include "plg/plgnet/ws_clt_ex_plg.h"

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpWs/ws_client.h"
#include "MyProj/PrjHttpWs/ws_http_clt.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/executor.h"
#include "ostrel/format.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/app_vars.h"

namespace plg::plgnet {

namespace phu = myproj::prjhttputils;
using goutils::utils::GlobalLogger;
using myproj::prjhttpws::WsHttpClt;
using myproj::wrapper::SuperValue;

namespace {

// Values are lent for the call: what is queued owns its bytes and its own documents (the
// client writes "__topic" into a document it publishes).
ostrel::Value Owned(const ostrel::Value& v) {
  if (v.kind() == ostrel::Kind::Bytes) return ostrel::Value(v.AsBytes().Detach());
  if (auto doc = v.As<SuperValue>()) {
    return ostrel::Value(std::make_shared<SuperValue>(doc->CloneCache(false)));
  }
  return v;
}

}  // namespace

ProjWsCltExPlug::ProjWsCltExPlug(std::string id)
    : PlgBase(std::move(id)),
      monitor_send_(goutils::utils::NewMonitorSpeedSizeRec()),
      monitor_recv_(goutils::utils::NewMonitorSpeedSizeRec()) {}

ProjWsCltExPlug::~ProjWsCltExPlug() {
  // Stop does not wait, so it is safe wherever the last reference goes.
  if (auto client = wsclt_.Load()) client->Stop();
}

std::string ProjWsCltExPlug::LastWarn() const {
  ostrel::MutexLock lock(mu_);
  return last_warn_;
}

std::shared_ptr<WsHttpClt> ProjWsCltExPlug::MakeClient(const std::string& url) {
  auto client = myproj::prjhttpws::NewWsHttpClt(url, "");
  client->LogTypeStr = GetPlugID();
  client->RequestAttachInfoFlag = request_attach_.load();
  std::weak_ptr<ProjWsCltExPlug> weak =
      std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
  client->ConfigOnRecvTopic(
      [weak](WsHttpClt& c, const std::string& topic, const ostrel::Value& payload) {
        if (auto self = weak.lock()) self->OnWsRecvTopic(c, topic, payload);
      });
  client->ConfigWsOnConnectErr([weak](myproj::prjhttpws::WsClient& ws, const ostrel::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    GlobalLogger().WarnTypef(self->GetPlugID(), "[%d]连接服务器(%s)异常:%s", self->CheckDNA(),
                             ostrel::MaskSecrets(ws.GetWsReqUrl()), ostrel::ErrText(err));
  });
  client->OnConnectedFunc = [weak](WsHttpClt&) {
    if (auto self = weak.lock()) self->conn_n_++;
  };
  client->ConfigMonitor(monitor_send_, monitor_recv_);
  return client;
}

goutils::utils::SubscribeCenterRef ProjWsCltExPlug::CheckEx() {
  if (auto ex = ex_.Load()) return ex;
  ostrel::MutexLock lock(mu_);
  if (auto ex = ex_.Load()) return ex;
  auto ex = goutils::utils::NewSubscribeCenterASync();
  ex->Id = GetPlugID();
  std::weak_ptr<ProjWsCltExPlug> weak =
      std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
  ex->OnSubChannel = [weak](std::string_view topic, int) {
    auto self = weak.lock();
    if (!self || topic == "*" || self->wssubtag_.load() != 1) return;
    // The client remembers the topic and subscribes it again on every connect.
    if (auto client = self->wsclt_.Load()) client->SubScribleTopic(topic);
  };
  ex->OnUnSubChannel = [weak](std::string_view topic, int left) {
    auto self = weak.lock();
    if (!self || left > 0 || topic == "*") return;
    if (auto client = self->wsclt_.Load()) {
      // A failed send leaves the topic remembered; the next connect subscribes it again.
      (void)client->UnsubScribleTopic(topic);
    }
  };
  ex_.Store(ex);
  return ex;
}

ostrel::Error ProjWsCltExPlug::ReloadConf(const SuperValue& conf) {
  ostrel::MutexLock conf_lock(conf_mu_);
  {
    ostrel::MutexLock lock(mu_);
    if (!monitors_added_) {
      auto& center = goutils::utils::DefaultMonitorCenter();
      center.AddMonitorRec(ostrel::Value(monitor_send_), monitor_send_);
      center.AddMonitorRec(ostrel::Value(monitor_recv_), monitor_recv_);
      monitors_added_ = true;
    }
  }
  auto client = wsclt_.Load();
  if (conf.Exists("request-attach")) {
    request_attach_ = static_cast<int>(conf.AsInt64("request-attach", 0));
    if (client) client->RequestAttachInfoFlag = request_attach_.load();
  }
  if (conf.Exists("wssubtag")) wssubtag_ = static_cast<int>(conf.AsInt64("wssubtag", 1));
  if (conf.Exists("url")) {
    std::string url = plgbase::ReplacePlaceholderForFileName(
        goutils::utils::ReplacePlaceholder(conf.StringByName("url", ""), "$$", "$$"));
    if (client) {
      (void)client->ConfigWsReqUrl(url, "");  // false: nothing changed
    } else if (!url.empty() && !IsRelease()) {
      // A released plug-in starts nothing that would outlive it.
      client = MakeClient(url);
      wsclt_.Store(client);
      client->Start();
    }
  }
  (void)CheckEx();  // made now; used later
  return nullptr;
}

void ProjWsCltExPlug::OnWsRecvTopic(WsHttpClt& client, const std::string& topic,
                                    const ostrel::Value& payload) {
  // Refused deliveries are counted by the hub.
  (void)CheckEx()->DispatchData(topic, ostrel::Value(client.Ws().shared_from_this()), payload,
                                ostrel::Value(shared_from_this()));
}

void ProjWsCltExPlug::SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                                       goutils::utils::SubscribeCallBack cb) {
  CheckEx()->SubscribeChannel(topic, id, std::move(cb));
}

bool ProjWsCltExPlug::UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) {
  auto ex = ex_.Load();
  return ex && ex->UnsubscribeChannel(topic, id);
}

void ProjWsCltExPlug::Publish(const std::string& topic, const ostrel::Args& values) {
  auto client = wsclt_.Load();
  ostrel::Error err;
  if (!client) {
    err = ostrel::NewError("WS连接尚未进行创建");
  } else if (values.size() == 1) {
    err = client->PublishMessage(topic, values[0]);
  } else if (values.size() % 2 != 0) {
    err = ostrel::NewError("kv Pairs 长度必须是双数");
  } else {
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    doc->SetKeyValues(values);
    err = client->PublishMessage(topic, ostrel::Value(doc));
    doc->Clear();
  }
  if (!err) return;
  ostrel::MutexLock lock(mu_);
  last_warn_ = ostrel::Sprintf("[%s]推送异常:%s", ostrel::NowString(), ostrel::ErrText(err));
  wsclterrcnt_++;
}

ostrel::Error ProjWsCltExPlug::SendKVs(std::string_view topic,
                                       std::span<const ostrel::Value> values) {
  ostrel::Args owned;
  owned.reserve(values.size());
  for (const auto& v : values)
    owned.push_back(Owned(v));
  auto self = std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
  ostrel::Error refused = goutils::utils::DefaultWorkersExecutor().Post(
      ostrel::Value(shared_from_this()),
      [self, topic = std::string(topic), owned = std::move(owned)] {
        self->Publish(topic, owned);
      });
  if (refused) {
    // A full queue loses this publication: counted like any other failed one.
    ostrel::MutexLock lock(mu_);
    last_warn_ = ostrel::Sprintf("[%s]推送异常:%s", ostrel::NowString(), ostrel::ErrText(refused));
    wsclterrcnt_++;
  }
  return nullptr;
}

ostrel::Error ProjWsCltExPlug::DispatchData(std::string_view topic, const ostrel::Value&,
                                            const ostrel::Value& data, const ostrel::Value&) {
  return SendKVs(topic, std::span<const ostrel::Value>(&data, 1));
}

void ProjWsCltExPlug::BreakConnect() {
  if (auto client = wsclt_.Load()) {
    client->BreakConnect(ostrel::Sprintf("[%s]HttpDo请求断线!", ostrel::NowString()));
  }
}

void ProjWsCltExPlug::StopClient() {
  if (auto client = wsclt_.Load()) client->Stop();
  ostrel::MutexLock lock(mu_);
  if (!monitors_added_) return;
  auto& center = goutils::utils::DefaultMonitorCenter();
  center.RemoveMonitorRec(ostrel::Value(monitor_send_));
  center.RemoveMonitorRec(ostrel::Value(monitor_recv_));
  monitors_added_ = false;
}

ostrel::Result<ostrel::Value> ProjWsCltExPlug::OnObjectNotify(const ostrel::Value&, int kind,
                                                              const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    ostrel::MutexLock lock(conf_mu_);
    Release();
    StopClient();
  }
  return {ostrel::Value(), nullptr};
}

ostrel::Error ProjWsCltExPlug::Close() {
  {
    ostrel::MutexLock lock(conf_mu_);
    StopClient();
  }
  return PlgBase::Close();
}

SuperValue ProjWsCltExPlug::StatusDoc() {
  auto client = wsclt_.Load();
  auto ex = ex_.Load();
  SuperValue s = myproj::wrapper::NewSVObject();
  s.SetKeyValue("send-info", monitor_send_->SpeedSize() + ", " + monitor_send_->SpeedIO());
  s.SetKeyValue("recv-info", monitor_recv_->SpeedSize() + ", " + monitor_recv_->SpeedIO());
  s.SetKeyValue("conn-n", conn_n_.load());
  s.SetKeyValue("pub-err-n", wsclterrcnt_.load());
  s.SetKeyValue("drop-n",
                client ? static_cast<std::int64_t>(client->Ws().DroppedN()) : std::int64_t{0});
  s.SetKeyValue("pub-worker", goutils::utils::DefaultWorkers().GroupSimpleStatus(
                                  ostrel::Value(shared_from_this())));
  s.SetKeyValue("lastwarn", LastWarn());
  s.SetKeyValue("ex", ex ? ex->StatusString() : std::string());
  s.SetKeyValue("ws-host", client ? ostrel::MaskSecrets(ostrel::Sprintf("%s,%s", client->GetWsUrl(),
                                                                        client->GetWsOrgUrl()))
                                  : std::string());
  s.SetKeyValue("ws-sub-topic", client ? client->GetSubscribleTopics() : std::string());
  s.SetKeyValue("connected", client && client->IsConnected());
  s.SetKeyValue("lastdis", client ? ostrel::MaskSecrets(client->LastDisreason()) : std::string());
  return s;
}

HookResult ProjWsCltExPlug::OnHttpStatus(PlgHttpRec& rec) {
  phu::JSON2TableRec(rec.RespW, "", StatusDoc().AsJSONString(false));
  return {};
}

HookResult ProjWsCltExPlug::OnHttpDo(PlgHttpRec& rec) {
  if (rec.QryAsInt("action", 0) == 1) {
    BreakConnect();
    rec.ResponseJSONValues("code", 0, "msg", "请求断线成功!");
    return {};
  }
  SuperValue page = myproj::wrapper::NewSVObject();
  page.SetKeyValue("action-1", "请求断线");
  phu::JSON2TableRec(rec.RespW, "", page.AsJSONString(false));
  return {};
}

ostrel::Result<ostrel::Value> CreateProjWsCltExPlugFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<ProjWsCltExPlug>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
