// The WebSocket service plug-in: connections as WsServiceConn records on an exact-topic
// subscribe centre, the client protocol, publications from plug-ins and the status page.
#include "plg/plgnet/ws_service_plg.h"

#include <limits>
#include <mutex>
#include <vector>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpWs/topic_list.h"
#include "MyProj/PrjHttpWs/ws_topic_limits.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/randstr.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"
#include "plg/plgnet/ws_frame_ops.h"

namespace plg::plgnet {

namespace gh = goutils::gohttp;
using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

using myproj::prjhttpws::ForEachTopic;

// A document handed to every subscriber of one dispatch: its JSON is written once, by the
// first connection that sends it, and shared by the others; at most `bound` bytes long (empty
// past it: nothing is sent).
class WsSharedDoc final : public SuperValue {
 public:
  explicit WsSharedDoc(const SuperValue& doc,
                       std::size_t bound = std::numeric_limits<std::size_t>::max())
      : SuperValue(doc), bound_(bound) {}
  const ostrel::Bytes& Json() {
    std::call_once(once_, [this] {
      json_ = myproj::prjhttpws::WsDocText(*this, bound_);
      too_long_ = json_.size() == 0;
    });
    return json_;
  }
  // The text was needed and would have been longer than the bound.
  bool TooLong() const { return too_long_.load(); }

 private:
  const std::size_t bound_;
  std::once_flag once_;
  ostrel::Bytes json_;
  std::atomic<bool> too_long_{false};
};

// A client's topic, unsubscribed; the hub forgets it once nobody holds it (topics come from
// clients; those plug-ins subscribe stay while they hold them).
void ReleaseWsTopic(goutils::utils::SubscribeCenter& hub, const std::string& topic,
                    const Value& id) {
  (void)hub.UnsubscribeChannel(topic, id);  // held: removed
  (void)hub.RemoveChannelIfEmpty(topic);    // still held by others: kept
}

// The upgrade request without its body and upgrade, for plug-ins that read it later.
std::shared_ptr<const gh::Request> KeptRequest(const gh::Request& r) {
  auto kept = std::make_shared<gh::Request>();
  kept->method = r.method;
  kept->request_uri = r.request_uri;
  kept->url = r.url;
  kept->proto_major = r.proto_major;
  kept->proto_minor = r.proto_minor;
  kept->header = r.header;
  kept->host = r.host;
  kept->remote_addr = r.remote_addr;
  return kept;
}

}  // namespace

WsServiceConn::WsServiceConn(std::string sessionid, std::string remote_addr,
                             std::weak_ptr<PlgHttpWsService> owner, gh::WsConnRef conn,
                             std::shared_ptr<const gh::Request> request)
    : sessionid_(std::move(sessionid)),
      remote_addr_(std::move(remote_addr)),
      owner_(std::move(owner)),
      peer_(std::make_shared<WsPeer>(sessionid_, conn, remote_addr_)),
      conn_(std::move(conn)),
      request_(std::move(request)) {}

gh::WsConnRef WsServiceConn::Conn() const {
  ostrel::MutexLock lock(mu_);
  return conn_;
}

std::shared_ptr<const gh::Request> WsServiceConn::Request() const {
  ostrel::MutexLock lock(mu_);
  return request_;
}

ostrel::Error WsServiceConn::SendV(const Value& value) {
  ostrel::Bytes data;
  if (auto shared = value.As<WsSharedDoc>()) {
    data = shared->Json();
  } else if (auto doc = value.As<SuperValue>()) {
    data = doc->AsJSONBytesEx(false, true).Detach();
  } else if (value.kind() == ostrel::Kind::String) {
    data = ostrel::Bytes::Copy(value.AsString());
  } else if (value.kind() == ostrel::Kind::Bytes) {
    data = value.AsBytes().Detach();
  } else {
    return ostrel::NewError(ostrel::Sprintf("未知的发送数据:%v", value));
  }
  if (data.size() == 0) return nullptr;
  auto owner = owner_.lock();
  auto hub = owner ? owner->hub_.Load() : nullptr;
  if (!hub) return ostrel::NewError("[停止工作]不能压入任务");
  std::weak_ptr<PlgHttpWsService> weak = owner;
  return PostWsFrame(hub->parts, peer_, 1, std::move(data),
                     [weak](const gh::WsConnRef&, const ostrel::Error& err) {
                       if (auto self = weak.lock()) {
                         goutils::utils::GlobalLogger().WarnTypef(
                             self->GetPlugID(), "发送Websocket数据异常:%s", err->Error());
                       }
                     });
}

ostrel::Error WsServiceConn::SendKVS(const ostrel::Args& values) {
  if (values.empty()) return ostrel::NewError("没有需要发送的数据");
  if (values.size() == 1) return SendV(values[0]);
  if (values.size() % 2 != 0) return ostrel::NewError("kv Pairs 长度必须是双数");
  auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
  doc->SetKeyValues(values);
  return SendV(Value(doc));
}

goutils::utils::SubscribeCallBack WsServiceConn::ForwardCallback() {
  std::weak_ptr<WsServiceConn> weak = weak_from_this();
  return
      [weak](const Value&, std::string_view, const Value&, const Value& data, const Value&, bool&) {
        if (auto self = weak.lock()) (void)self->SendV(data);  // a refused frame is dropped
        return true;
      };
}

int WsServiceConn::SubscribleChannel(std::string_view channels, std::string* refused) {
  auto owner = owner_.lock();
  auto hub = owner ? owner->hub_.Load() : nullptr;
  if (!hub) return 0;
  ostrel::MutexLock lock(sub_mu_);
  if (closed_) return 0;
  int n = 0;
  myproj::prjhttpws::WsTopicAdmission admission(static_cast<std::size_t>(channel_map_.Count()));
  ForEachTopic(channels, [&](std::string_view item) {
    std::string channel(item);
    if (channel_map_.Contain(channel) || !admission.Take(channel)) return;
    channel_map_.Set(channel, true);
    hub->ws_ex->SubscribeChannel(channel, Value(shared_from_this()), ForwardCallback());
    ++n;
  });
  NoteTopicRefusals(*hub->parts, *peer_, admission.Refused(), admission.Reason());
  if (refused != nullptr) *refused = std::string(admission.Reason());
  return n;
}

int WsServiceConn::UnsubscribleChannel(std::string_view channels) {
  auto owner = owner_.lock();
  auto hub = owner ? owner->hub_.Load() : nullptr;
  if (!hub) return 0;
  ostrel::MutexLock lock(sub_mu_);
  int n = 0;
  ForEachTopic(channels, [&](std::string_view item) {
    std::string channel(item);
    if (!channel_map_.RemoveEx(channel)) return;
    ReleaseWsTopic(*hub->ws_ex, channel, Value(shared_from_this()));
    ++n;
  });
  return n;
}

void WsServiceConn::RequestDis() {
  gh::WsConnRef conn = Conn();
  if (!conn) return;
  // The close follows at once either way.
  (void)SendKVS({Value("code"), Value(-1), Value("msg"), Value("token is invalid!")});
  conn->Close();
}

void WsServiceConn::OnClose() {
  auto owner = owner_.lock();
  auto hub = owner ? owner->hub_.Load() : nullptr;
  {
    ostrel::MutexLock lock(sub_mu_);
    closed_ = true;
    std::vector<std::string> channels;
    channel_map_.Range([&](const std::string& channel, const bool&) {
      channels.push_back(channel);
      return true;
    });
    for (const std::string& channel : channels) {
      if (hub) ReleaseWsTopic(*hub->ws_ex, channel, Value(shared_from_this()));
      channel_map_.Remove(channel);
    }
  }
  peer_->ended = true;
  ostrel::MutexLock lock(mu_);
  conn_.reset();
  request_.reset();
}

PlgHttpWsService::PlgHttpWsService(std::string id)
    : PlgBase(std::move(id)), conn_options_(myproj::prjhttpws::WsTopicOptions()) {}

PlgHttpWsService::~PlgHttpWsService() {
  if (auto hub = hub_.Exchange(nullptr)) hub->parts->Stop();
}

void PlgHttpWsService::SetConnOptions(const gh::WsOptions& options) {
  ostrel::MutexLock lock(mu_);
  conn_options_ = options;
}

gh::WsOptions PlgHttpWsService::ConnOptions() const {
  ostrel::MutexLock lock(mu_);
  return conn_options_;
}

std::int64_t PlgHttpWsService::DropN() const {
  auto hub = hub_.Load();
  return hub ? hub->parts->dropped.load() : 0;
}

std::int64_t PlgHttpWsService::CutN() const {
  auto hub = hub_.Load();
  return hub ? hub->parts->cut.load() : 0;
}

std::int64_t PlgHttpWsService::TopicRefusedN() const {
  auto hub = hub_.Load();
  return hub ? hub->parts->topic_refused.load() : 0;
}

std::pair<int, int> PlgHttpWsService::TopicCounts() const {
  auto hub = hub_.Load();
  return hub ? hub->ws_ex->ChannelCountEx() : std::pair<int, int>{0, 0};
}

ostrel::Error PlgHttpWsService::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  if (!hub_.Load()) {
    auto hub = std::make_shared<Hub>();
    hub->parts->warn = [id = GetPlugID()](const std::string& text) {
      goutils::utils::GlobalLogger().WarnTypef(id, "%s", text);
    };
    hub_.Store(std::move(hub));
  }
  origins_.Configure(conf);
  if (auto url = conf.ValueByName("wsurl")) ConfigServiceURL(url->String());
  if (auto url = conf.ValueByName("serviceurl")) ConfigServiceURL(url->String());
  if (ServiceURL().empty()) {
    goutils::utils::GlobalLogger().WarnTypef(GetPlugID(), "没有启动Ws服务, 没有配置serviceurl参数");
  }
  return nullptr;
}

void PlgHttpWsService::ConfigServiceURL(std::string_view url) {
  std::weak_ptr<PlgHttpWsService> weak =
      std::static_pointer_cast<PlgHttpWsService>(shared_from_this());
  // An unchanged path changes nothing.
  (void)path_.Move(url, gh::MakeHandler([weak](gh::ResponseWriter& w, gh::Request& r) {
                     if (auto self = weak.lock()) return self->OnHttpHandle(w, r);
                     gh::NotFound(w, r);
                   }));
}

void PlgHttpWsService::OnHttpHandle(gh::ResponseWriter& w, gh::Request& r) {
  auto hub = hub_.Load();
  if (!hub) return gh::NotFound(w, r);
  auto self = std::static_pointer_cast<PlgHttpWsService>(shared_from_this());
  std::weak_ptr<PlgHttpWsService> weak = self;
  std::shared_ptr<WsServiceConn> record;
  // The record subscribes before the upgrade is answered, and before "/onconnected" tells the
  // plug-ins: a frame published on its channels from then on reaches the client.
  gh::WsConnRef conn = AcceptWsUpgrade(
      origins_, hub->parts->warn, ConnOptions(), w, r, [&](const gh::WsConnRef& made) {
        {
          ostrel::MutexLock lock(mu_);
          if (closed_) return;
          record = std::make_shared<WsServiceConn>(goutils::utils::RandKeyString(24), r.remote_addr,
                                                   self, made, KeptRequest(r));
          open_[record->GetSessionID()] = record;
        }
        hub->ws_ex->SubscribeChannel(record->GetSessionID(), Value(record),
                                     record->ForwardCallback());
        const gh::Values query = r.url.Query();
        if (auto it = query.find("channels"); it != query.end() && !it->second.empty()) {
          (void)record->SubscribleChannel(it->second.front());  // no reply for these
        }
        // Subscribers answer on their own; nobody asks how many.
        (void)hub->ws_ex->DispatchData("/onconnected", Value(record), Value("onconnect"), Value());
        online_++;
      });
  // Its subscriptions go with a record whose handshake failed, as with one that ends.
  auto forget = [weak, hub, record] {
    (void)goutils::utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] {
      ReleaseWsTopic(*hub->ws_ex, record->GetSessionID(), Value(record));
      record->OnClose();
    });  // dumped
    if (auto owner = weak.lock()) {
      owner->online_--;
      ostrel::MutexLock lock(owner->mu_);
      owner->open_.erase(record->GetSessionID());
    }
  };
  if (!conn || !record) {
    if (conn) conn->Close();  // the service closed meanwhile
    if (record) forget();
    return;
  }
  ReceiveMessage(
      conn,
      [weak, hub, record](std::uint8_t type, const ostrel::Bytes& payload) {
        hub->parts->recv->Delta(static_cast<std::int64_t>(payload.size()));
        auto owner = weak.lock();
        if (!owner) return;
        // A panic while handling one message is recorded; the next message is read.
        (void)goutils::utils::PanicHandlerWithDebugString(
            "", [&] { owner->OnRecv(record, type, payload); });
      },
      [hub, record, forget](const ostrel::Error& err) {
        NoteWsEnd(*hub->parts, *record->peer_, err);
        forget();
      });
}

void PlgHttpWsService::OnRecv(const std::shared_ptr<WsServiceConn>& record, std::uint8_t type,
                              const ostrel::Bytes& payload) {
  if (type != 1) {
    goutils::utils::GlobalLogger().WarnTypef(GetPlugID(),
                                             "收到非法的Websocket数据, msgtype:%d, from:%s",
                                             static_cast<int>(type), record->RemoteAddr());
    return;
  }
  auto [parsed, err] = myproj::wrapper::NewSVFromBufCache(payload.view(), false);
  if (err || !parsed) {
    std::string text(payload.view());
    if (text.size() > 127) {
      text.resize(127);
      text += "...";
    }
    goutils::utils::GlobalLogger().WarnTypef(GetPlugID(),
                                             "收到非法的Websocket数据:%s, from:%s, err:%s", text,
                                             record->RemoteAddr(), ostrel::ErrText(err));
    return;
  }
  SuperValue doc = *parsed;
  std::string topic = doc.StringByName("__topic", "");
  if (topic.empty()) topic = "unkown";
  if (topic == "/cmd") {
    const std::string cmd = doc.StringByName("cmd", "");
    const std::string channels = doc.StringByName("channels", "");
    // A reply the client has no room for is dropped and counted like any frame.
    if (cmd == "subscribe") {
      std::string refused;
      const int n = record->SubscribleChannel(channels, &refused);
      // Without "request-attach" the mark stays.
      (void)doc.CheckExistsIntFunc("request-attach",
                                   [&](std::int64_t v) { record->trans_attach_info_ = v == 1; });
      ostrel::Args reply{Value("code"),        Value(refused.empty() ? 0 : -1),
                         Value("channels"),    Value(channels),
                         Value("n"),           Value(n),
                         Value("client-addr"), Value(record->RemoteAddr())};
      if (!refused.empty()) reply.insert(reply.end(), {Value("msg"), Value(refused)});
      (void)record->SendKVS(reply);  // as above
    } else if (cmd == "unsubscribe") {
      const int n = record->UnsubscribleChannel(channels);
      (void)record->SendKVS({Value("code"), Value(0), Value("channels"), Value(channels),
                             Value("n"), Value(n)});  // as above
    }
    return;
  }
  // What is written for the message is a bounded multiple of it.
  const std::size_t bound = myproj::prjhttpws::WsTextBound(payload.size());
  auto shared = std::make_shared<WsSharedDoc>(doc, bound);
  if (topic == "__ECHO") {
    (void)record->SendV(Value(shared));  // as the replies
  } else {
    Dispatch(topic, Value(record), shared);
  }
  if (shared->TooLong()) {
    goutils::utils::GlobalLogger().WarnTypef(
        GetPlugID(), "%s", myproj::prjhttpws::WsTextTooLongWarning(record->RemoteAddr(), bound));
  }
}

void PlgHttpWsService::Dispatch(std::string_view topic, const Value& sender,
                                const std::shared_ptr<SuperValue>& doc) {
  auto hub = hub_.Load();
  if (!hub) return;
  // Subscribers answer on their own; nobody asks how many.
  (void)hub->ws_ex->DispatchData(topic, sender, Value(doc), Value());
}

ostrel::Error PlgHttpWsService::SendKVs(std::string_view topic, std::span<const Value> values) {
  if (values.size() == 1) {
    auto doc = values[0].As<SuperValue>();
    if (!doc) {
      unpublished_.Count(values[0]);
      return nullptr;
    }
    doc->SetKeyValue("__topic", topic);
    Dispatch(topic, Value(), std::make_shared<WsSharedDoc>(*doc));
    return nullptr;
  }
  // Pairs need an even count: an odd one sends nothing.
  if (values.size() % 2 != 0) return ostrel::NewError("kv Pairs 长度必须是双数");
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("__topic", topic);
  doc.SetKeyValues(ostrel::Args(values.begin(), values.end()));
  Dispatch(topic, Value(), std::make_shared<WsSharedDoc>(doc));
  return nullptr;
}

ostrel::Error PlgHttpWsService::DispatchData(std::string_view topic, const Value&,
                                             const Value& data, const Value&) {
  return SendKVs(topic, std::span<const Value>(&data, 1));
}

void PlgHttpWsService::SubscribeChannel(std::string_view topic, const Value& id,
                                        goutils::utils::SubscribeCallBack cb) {
  if (auto hub = hub_.Load()) hub->ws_ex->SubscribeChannel(topic, id, std::move(cb));
}

bool PlgHttpWsService::UnsubscribeChannel(std::string_view topic, const Value& id) {
  auto hub = hub_.Load();
  return hub && hub->ws_ex->UnsubscribeChannel(topic, id);
}

HookResult PlgHttpWsService::OnHttpStatus(PlgHttpRec& rec) {
  auto hub = hub_.Load();
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("now", ostrel::NowString());
  doc.SetKeyValue("online-cnt", online_.load());
  doc.SetKeyValue("service-url", ServiceURL());
  doc.SetKeyValue("recv-info", hub ? hub->parts->recv->Info() : std::string());
  doc.SetKeyValue("send-info", hub ? hub->parts->send->Info() : std::string());
  doc.SetKeyValue("workers", hub ? hub->parts->workers->StatusSimpleString() : std::string());
  doc.SetKeyValue("drop-n", DropN());
  doc.SetKeyValue("cut-n", CutN());
  doc.SetKeyValue("topic-refused-n", TopicRefusedN());
  doc.SetKeyValue("raw-drop-n", unpublished_.blocks.load());
  doc.SetKeyValue("raw-drop-bytes", unpublished_.bytes.load());
  myproj::prjhttputils::JSON2TableRec(rec.RespW, "", doc.AsJSONString(false));
  doc.Clear();
  return {};
}

ostrel::Error PlgHttpWsService::Close() {
  path_.Withdraw();
  std::vector<std::shared_ptr<WsServiceConn>> open;
  {
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    for (const auto& entry : open_)
      open.push_back(entry.second);
  }
  for (const auto& record : open) {
    if (auto conn = record->Conn()) conn->Close();
  }
  if (auto hub = hub_.Load()) hub->parts->Stop();
  return PlgBase::Close();
}

ostrel::Result<Value> CreatePlgHttpWsServiceFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<PlgHttpWsService>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
