// The WebSocket topic service plug-in: configuration and path, the client protocol of each
// connection, publications from plug-ins, plug-in subscriptions and the status hook.
#include "plg/plgnet/ws_serv_v2023.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "MyProj/PrjHttpWs/topic_list.h"
#include "MyProj/PrjHttpWs/ws_topic_limits.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/format.h"
#include "ostrel/gojson/json_builder.h"
#include "ostrel/subpub/subscribe.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/sv_args.h"
#include "plg/plgnet/ws_frame_ops.h"
#include "plg/plgnet/ws_serv_common.h"

namespace plg::plgnet {

namespace gh = goutils::gohttp;
using myproj::wrapper::SuperValue;
using ostrel::Value;

struct PlgHttpWsServV2023::Hub {
  std::shared_ptr<ostrel::subpub::Subscribe> wsex = ostrel::subpub::NewSubscribe();
  std::shared_ptr<WsSendParts> parts = std::make_shared<WsSendParts>();
};

// Held by the connection's callbacks only, which run one at a time.
struct PlgHttpWsServV2023::Session {
  std::string id;
  std::shared_ptr<WsPeer> peer;
  std::string origin;
  std::map<std::string, std::uint8_t, std::less<>> channels;
};

namespace {

using myproj::prjhttpws::ForEachTopic;
using myproj::prjhttpws::WsTopicAdmission;

// A publication's text, written by the first subscriber that needs it, so a publication that
// reaches nobody writes nothing; at most `bound` bytes long (none past it). Subscribers are
// called on the publishing thread, one after another, while the document lives.
class PubText final : public ostrel::Object {
 public:
  explicit PubText(ostrel::Bytes text) : text_(std::move(text)), made_(true) {}
  // owned: the document is the publication's own, released with it.
  PubText(SuperValue doc, std::size_t bound, bool owned)
      : doc_(std::move(doc)), bound_(bound), owned_(owned) {}
  ~PubText() override {
    if (owned_) doc_.Clear();
  }
  std::optional<ostrel::Bytes> Text() {
    ostrel::MutexLock lock(mu_);
    if (!made_) {
      text_ = myproj::prjhttpws::WsDocText(doc_, bound_);
      made_ = true;
      too_long_ = text_.size() == 0;
    }
    if (too_long_) return std::nullopt;
    return text_;
  }
  // The text was needed and would have been longer than the bound.
  bool TooLong() {
    ostrel::MutexLock lock(mu_);
    return too_long_;
  }

 private:
  ostrel::Mutex mu_;
  SuperValue doc_ PEX_GUARDED_BY(mu_);
  const std::size_t bound_ = 0;
  const bool owned_ = false;
  ostrel::Bytes text_ PEX_GUARDED_BY(mu_);
  bool made_ PEX_GUARDED_BY(mu_) = false;
  bool too_long_ PEX_GUARDED_BY(mu_) = false;
};

// The text of a publication, or none to send.
std::optional<ostrel::Bytes> PublishedText(const ostrel::Args& args) {
  auto text = args.empty() ? nullptr : args[0].As<PubText>();
  return text ? text->Text() : std::nullopt;
}

// A failed write ends the connection, and with it the session's subscriptions; a frame the
// client had no room for is dropped and counted.
void PostFrame(const std::shared_ptr<WsSendParts>& parts, const std::shared_ptr<WsPeer>& peer,
               ostrel::Bytes data) {
  (void)PostWsFrame(parts, peer, 1, std::move(data),  // a refused frame is counted as dropped
                    [](const gh::WsConnRef& c, const ostrel::Error&) { c->Close(); });
}

// Hub keys of plug-in subscribers: apart from the session ids of connections.
std::string PlugSubscriberKey(const Value& id) {
  if (id.kind() == ostrel::Kind::Object) return ostrel::Sprintf("\x01%p", id.AsObject().get());
  return "\x01" + ostrel::ToString(id);
}

std::string StatusMenu() {
  std::string page;
  for (auto [href, caption] : {std::pair{"status?type=99", "status"},
                               std::pair{"status?type=98&n=100&searchval=", "msglist"},
                               std::pair{"status?type=1&n=100&searchval=", "lst"}}) {
    page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>", href, caption);
  }
  return page;
}

}  // namespace

PlgHttpWsServV2023::PlgHttpWsServV2023(std::string id)
    : PlgBase(std::move(id)), conn_options_(myproj::prjhttpws::WsTopicOptions()) {}

PlgHttpWsServV2023::~PlgHttpWsServV2023() {
  if (auto hub = hub_.Exchange(nullptr)) hub->parts->Stop();
}

ostrel::Error PlgHttpWsServV2023::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  if (!hub_.Load()) {
    auto hub = std::make_shared<Hub>();
    std::weak_ptr<PlgHttpWsServV2023> weak_self =
        std::static_pointer_cast<PlgHttpWsServV2023>(shared_from_this());
    hub->parts->warn = [weak_self](const std::string& text) {
      if (auto self = weak_self.lock()) self->LogWarnMessage("%s", text);
    };
    Messages().Ensure();
    hub_.Store(hub);
  }
  origins_.Configure(conf);
  if (auto url = conf.ValueByName("serviceurl")) ConfigServiceURL(url->String());
  if (ServiceURL().empty()) {
    goutils::utils::GlobalLogger().WarnTypef(GetPlugID(), "没有启动Ws服务, 没有配置serviceurl参数");
  }
  return nullptr;
}

void PlgHttpWsServV2023::ConfigServiceURL(std::string_view url) {
  std::weak_ptr<PlgHttpWsServV2023> weak =
      std::static_pointer_cast<PlgHttpWsServV2023>(shared_from_this());
  // An unchanged path changes nothing.
  (void)path_.Move(url, gh::MakeHandler([weak](gh::ResponseWriter& w, gh::Request& r) {
                     if (auto self = weak.lock()) return self->OnHttpHandle(w, r);
                     gh::NotFound(w, r);
                   }));
}

std::string PlgHttpWsServV2023::ServiceURL() const {
  return path_.Url();
}

std::int64_t PlgHttpWsServV2023::Online() const {
  ostrel::MutexLock lock(mu_);
  return static_cast<std::int64_t>(sessions_.size());
}

void PlgHttpWsServV2023::SetConnOptions(const gh::WsOptions& options) {
  ostrel::MutexLock lock(mu_);
  conn_options_ = options;
}

gh::WsOptions PlgHttpWsServV2023::ConnOptions() const {
  ostrel::MutexLock lock(mu_);
  return conn_options_;
}

std::string PlgHttpWsServV2023::HubStatus() const {
  auto hub = CurrentHub();
  return hub ? hub->wsex->Status() : std::string();
}

std::int64_t PlgHttpWsServV2023::DropN() const {
  auto hub = CurrentHub();
  return hub ? hub->parts->dropped.load() : 0;
}

std::int64_t PlgHttpWsServV2023::CutN() const {
  auto hub = CurrentHub();
  return hub ? hub->parts->cut.load() : 0;
}

std::int64_t PlgHttpWsServV2023::TopicRefusedN() const {
  auto hub = CurrentHub();
  return hub ? hub->parts->topic_refused.load() : 0;
}

std::vector<std::string> PlgHttpWsServV2023::SessionIds() const {
  ostrel::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& entry : sessions_)
    ids.push_back(entry.first);
  return ids;
}

void PlgHttpWsServV2023::OnHttpHandle(gh::ResponseWriter& w, gh::Request& r) {
  auto hub = CurrentHub();
  if (!hub) return gh::NotFound(w, r);
  auto sess = std::make_shared<Session>();
  sess->origin = WsOriginUrl(r);
  // Subscribes the session to one channel, within its bounds.
  auto subscribe = [hub, sess](std::string_view channel, WsTopicAdmission& admission) {
    if (channel.empty() || sess->channels.contains(channel) || !admission.Take(channel)) return;
    std::weak_ptr<Hub> weak_hub = hub;
    std::shared_ptr<WsPeer> peer = sess->peer;
    // The hub holds this callback: a hub held by it would never be freed. It counts in the
    // publisher's "n" when the text went to the session (not when it was over its bound).
    hub->wsex->Sub(sess->id, channel,
                   [weak_hub, peer](std::string_view, std::string_view, const ostrel::Args& args) {
                     auto h = weak_hub.lock();
                     auto text = h ? PublishedText(args) : std::nullopt;
                     if (!text) return false;
                     PostFrame(h->parts, peer, std::move(*text));
                     return true;
                   });
    sess->channels.emplace(channel, 1);
  };
  // The session subscribes before the upgrade is answered: a frame published on its channels
  // after the client's 101 is never missed.
  bool open = false;
  gh::WsConnRef conn = AcceptWsUpgrade(
      origins_, hub->parts->warn, ConnOptions(), w, r, [&](const gh::WsConnRef& made) {
        sess->id = ostrel::Sprintf("%s%d", GetPlugID(), ++subsessionid_);
        sess->peer = std::make_shared<WsPeer>(sess->id, made, r.remote_addr);
        {
          ostrel::MutexLock lock(mu_);
          if (closed_) return;
          sessions_[sess->id] = made;
        }
        open = true;
        const gh::Values query = r.url.Query();
        if (auto it = query.find("channels"); it != query.end() && !it->second.empty()) {
          WsTopicAdmission admission(0);
          ForEachTopic(it->second.front(),
                       [&](std::string_view channel) { subscribe(channel, admission); });
          NoteTopicRefusals(*hub->parts, *sess->peer, admission.Refused(), admission.Reason());
        }
      });
  std::weak_ptr<PlgHttpWsServV2023> weak =
      std::static_pointer_cast<PlgHttpWsServV2023>(shared_from_this());
  // Its subscriptions go with a session whose handshake failed, as with one that ends.
  auto forget = [weak, hub, sess] {
    for (const auto& [channel, mark] : sess->channels) {
      if (mark == 1) (void)hub->wsex->Unsub(sess->id, channel);  // held by the session
    }
    sess->channels.clear();
    if (auto self = weak.lock()) {
      ostrel::MutexLock lock(self->mu_);
      self->sessions_.erase(sess->id);
    }
  };
  if (!conn || !open) {
    if (conn) conn->Close();  // the plug-in closed meanwhile
    if (open) forget();
    return;
  }
  auto reply = [hub, sess](std::string text) {
    PostFrame(hub->parts, sess->peer, ostrel::Bytes::Own(std::move(text)));
  };
  auto handle = [hub, sess, subscribe, reply](std::uint8_t, const ostrel::Bytes& payload) {
    hub->parts->recv->Delta(static_cast<std::int64_t>(payload.size()));
    auto [parsed, err] = myproj::wrapper::NewSVFromBufCache(payload.view(), false);
    if (err || !parsed) return sess->peer->conn->Close();
    SuperValue doc = *parsed;
    const std::string topic = doc.StringByName("__topic", "");
    if (topic == "/cmd") {
      const std::string cmd = doc.StringByName("cmd", "");
      const std::string channels = doc.StringByName("channels", "");
      doc.Clear();
      if (cmd == "subscribe") {
        WsTopicAdmission admission(sess->channels.size());
        ForEachTopic(channels, [&](std::string_view channel) { subscribe(channel, admission); });
        NoteTopicRefusals(*hub->parts, *sess->peer, admission.Refused(), admission.Reason());
        const std::int64_t n =
            channels.empty() ? 0 : std::count(channels.begin(), channels.end(), ',') + 1;
        // A refused channel makes the reply a refusal, with its reason after the usual keys.
        reply(admission.Refused() == 0
                  ? ostrel::gojson::BuildJSONString("code", 0, "cmd", "subscribe", "channels",
                                                    channels, "n", n, "client-addr", sess->origin)
                  : ostrel::gojson::BuildJSONString("code", -1, "cmd", "subscribe", "channels",
                                                    channels, "n", n, "client-addr", sess->origin,
                                                    "msg", admission.Reason()));
      } else if (cmd == "unsubscribe") {
        std::int64_t n = 0;
        ForEachTopic(channels, [&](std::string_view channel) {
          auto it = sess->channels.find(channel);
          if (it == sess->channels.end() || it->second != 1) return;
          (void)hub->wsex->Unsub(sess->id, channel);  // held by the session: it has the route
          sess->channels.erase(it);
          ++n;
        });
        reply(ostrel::gojson::BuildJSONString("code", 0, "cmd", "unsubscribe", "channels", channels,
                                              "n", n, "client-addr", sess->origin));
      }
      return;
    }
    if (topic == "__ECHO") {
      doc.Clear();
      PostFrame(hub->parts, sess->peer, payload.Detach());
      return;
    }
    const std::size_t bound = myproj::prjhttpws::WsTextBound(payload.size());
    auto text = std::make_shared<PubText>(std::move(doc), bound, true);
    const int n = hub->wsex->Pub(topic, 0, ostrel::Args{Value(text)});
    if (text->TooLong() && hub->parts->warn)
      hub->parts->warn(myproj::prjhttpws::WsTextTooLongWarning(sess->peer->remote, bound));
    reply(ostrel::gojson::BuildJSONString("code", 0, "topic", topic, "n", n));
  };
  const bool guarded = goutils::utils::PanicRecoverEnabled.load();
  ReceiveMessage(
      conn,
      [handle, guarded, sess](std::uint8_t type, const ostrel::Bytes& payload) {
        if (!guarded) return handle(type, payload);
        // A panic ends the connection; its subscriptions go with it.
        if (!goutils::utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle",
                                                         [&] { handle(type, payload); })) {
          sess->peer->conn->Close();
        }
      },
      [hub, sess, forget](const ostrel::Error& err) {
        NoteWsEnd(*hub->parts, *sess->peer, err);
        forget();
      });
}

void PlgHttpWsServV2023::Publish(std::string_view topic,
                                 const std::shared_ptr<ostrel::Object>& text) {
  auto hub = CurrentHub();
  if (!hub) return;
  // Plug-ins get no count of receivers.
  (void)hub->wsex->Pub(topic, 0, ostrel::Args{Value(text)});
}

ostrel::Error PlgHttpWsServV2023::SendKVs(std::string_view topic, std::span<const Value> values) {
  // Plug-ins' documents are written whole, when a subscriber needs them.
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  if (values.size() == 1) {
    if (auto doc = values[0].As<SuperValue>()) {
      doc->SetKeyValue("__topic", topic);
      Publish(topic, std::make_shared<PubText>(*doc, kWhole, false));
    } else if (values[0].kind() == ostrel::Kind::String) {
      Publish(topic, std::make_shared<PubText>(ostrel::Bytes::Copy(values[0].AsString())));
    } else {
      unpublished_.Count(values[0]);
    }
    return nullptr;
  }
  // Pairs need an even count: an odd one publishes nothing.
  if (values.size() % 2 != 0) return ostrel::NewError("kv Pairs 长度必须是双数");
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("__topic", topic);
  doc.SetKeyValues(ostrel::Args(values.begin(), values.end()));
  Publish(topic, std::make_shared<PubText>(std::move(doc), kWhole, true));
  return nullptr;
}

ostrel::Error PlgHttpWsServV2023::DispatchData(std::string_view topic, const Value&,
                                               const Value& data, const Value&) {
  return SendKVs(topic, std::span<const Value>(&data, 1));
}

void PlgHttpWsServV2023::SubscribeChannel(std::string_view topic, const Value& id,
                                          goutils::utils::SubscribeCallBack cb) {
  auto hub = CurrentHub();
  if (!hub || !cb) return;
  hub->wsex->Sub(PlugSubscriberKey(id), topic,
                 [id, cb = std::move(cb)](std::string_view, std::string_view published,
                                          const ostrel::Args& args) {
                   const auto text = PublishedText(args);
                   if (!text) return false;
                   bool stop = false;
                   // Every plug-in subscriber that got the text counts as accepting.
                   (void)cb(Value(), published, id, Value(text->view()), Value(), stop);
                   return true;
                 });
}

bool PlgHttpWsServV2023::UnsubscribeChannel(std::string_view topic, const Value& id) {
  auto hub = CurrentHub();
  return hub && hub->wsex->Unsub(PlugSubscriberKey(id), topic);
}

Value PlgHttpWsServV2023::DoStatusRequestRequest(const ostrel::Args& args) {
  if (args.empty()) return Value(ostrel::NewError("非法的参数"));
  auto [request, err] = plgbase::NewSVArgs(false, args);
  const std::int64_t type = (!err && request && *request) ? request->AsInt64("type", 0) : 0;
  switch (type) {
    case 1:
      return Value(std::make_shared<SuperValue>(myproj::wrapper::NewSVArray()));
    case 98:
      return Value(MsgList());
    case 99: {
      auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
      doc->SetKeyValue("now", ostrel::NowString());
      doc->SetKeyValue("raw-drop-n", unpublished_.blocks.load());
      doc->SetKeyValue("raw-drop-bytes", unpublished_.bytes.load());
      return Value(doc);
    }
    default:
      return Value(ostrel::Bytes::Own(StatusMenu()));
  }
}

ostrel::Error PlgHttpWsServV2023::Close() {
  std::vector<gh::WsConnRef> open;
  {
    path_.Withdraw();
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    for (const auto& [id, conn] : sessions_)
      open.push_back(conn);
  }
  for (const auto& conn : open)
    conn->Close();
  if (auto hub = CurrentHub()) hub->parts->Stop();
  return PlgBase::Close();
}

ostrel::Result<Value> CreatePlgHttpWsServV2023Func(const ostrel::Args& args) {
  return {Value(std::make_shared<PlgHttpWsServV2023>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
