// The topic service: upgrades with an Origin check, frames parsed and published on the
// service's subscribe centre, "/cmd" subscriptions, deliveries written once per variant and
// queued on each client's bounded write queue.
#include "MyProj/PrjHttpWs/ws_http_service.h"

#include <cstdio>

#include "MyProj/PrjHttpWs/topic_list.h"
#include "MyProj/PrjHttpWs/ws_origin.h"
#include "MyProj/PrjHttpWs/ws_topic_limits.h"
#include "goutils/utils/json_builder.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace myproj::prjhttpws {

namespace {

using goutils::gohttp::Request;
using goutils::gohttp::ResponseWriter;

// The warning for a client's message whose text would pass its bound.
void WarnTextTooLong(const std::string& log_type, const std::string& from, std::size_t bound) {
  goutils::utils::GlobalLogger().WarnTypef(log_type, "%s", WsTextTooLongWarning(from, bound));
}

// A published document, shared by every delivery task: its JSON is written once per
// variant (plain, or with "info"."from-addr"), under a lock, never read by two tasks at once,
// and at most `bound` bytes long (empty past it, said once).
class PublishedDoc final : public ostrel::Object {
 public:
  PublishedDoc(SuperValue doc, std::string from, std::size_t bound, std::string log_type)
      : doc_(std::move(doc)),
        from_(std::move(from)),
        bound_(bound),
        log_type_(std::move(log_type)) {}
  ostrel::Bytes Text(bool with_info) {
    ostrel::MutexLock lock(mu_);
    ostrel::Bytes& slot = with_info ? info_ : plain_;
    bool& made = with_info ? info_made_ : plain_made_;
    if (!made) {
      if (with_info) {
        SuperValue copy = doc_.CloneCache(false);
        if (copy.IsObject()) copy.ForceByName("info").SetKeyValue("from-addr", from_);
        slot = WsDocText(copy, bound_);
        copy.Clear();
      } else {
        slot = WsDocText(doc_, bound_);
      }
      made = true;
      if (slot.size() == 0 && !warned_) {
        warned_ = true;
        WarnTextTooLong(log_type_, from_, bound_);
      }
    }
    return slot;
  }
  template <class F>
  auto With(F&& fn) {
    ostrel::MutexLock lock(mu_);
    return fn(doc_);
  }

 private:
  ostrel::Mutex mu_;
  SuperValue doc_ PEX_GUARDED_BY(mu_);
  const std::string from_;
  const std::size_t bound_;
  const std::string log_type_;
  bool warned_ PEX_GUARDED_BY(mu_) = false;
  ostrel::Bytes plain_ PEX_GUARDED_BY(mu_);
  ostrel::Bytes info_ PEX_GUARDED_BY(mu_);
  bool plain_made_ PEX_GUARDED_BY(mu_) = false;
  bool info_made_ PEX_GUARDED_BY(mu_) = false;
};

}  // namespace

WsSvrConn::WsSvrConn(goutils::gohttp::WsConnRef conn, std::shared_ptr<WsHttpService> owner,
                     std::string remote_addr)
    : owner_(owner), conn_(std::move(conn)), remote_addr_(std::move(remote_addr)) {}

std::string WsSvrConn::LastWarning() const {
  ostrel::MutexLock lock(mu_);
  return last_warning_;
}

ostrel::Error WsSvrConn::SendText(ostrel::Bytes text) {
  goutils::gohttp::WsConnRef conn;
  {
    ostrel::MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return ostrel::NewError("尚未建立连接");
  ostrel::Error err = conn->Enqueue(1, std::move(text));
  auto owner = owner_.lock();
  if (err == goutils::gohttp::ErrWsSendQueueFull()) {
    dropped_++;
    if (owner) {
      owner->drop_n_++;
      // Once its end was told, a late frame is counted only.
      if (!ended_.load()) drops_.Dropped({owner->LogTypeStr, remote_addr_}, err->Error());
    }
  } else if (!err && owner && drops_.Dropping() && conn->QueuedBytes() <= conn->QueueLimit() / 2) {
    // Room again for half the queue: the client reads again.
    drops_.Resumed({owner->LogTypeStr, remote_addr_});
  }
  return err;
}

ostrel::Error WsSvrConn::SendV(const ostrel::Value& value) {
  if (value.kind() == ostrel::Kind::String) return SendText(ostrel::Bytes::Copy(value.AsString()));
  if (value.kind() == ostrel::Kind::Bytes) return SendText(value.AsBytes().Detach());
  if (auto doc = value.As<SuperValue>()) return SendText(doc->AsJSONBytes(false).Detach());
  return ostrel::NewError(ostrel::Sprintf("未知的发送数据:%v", value));
}

ostrel::Error WsSvrConn::SendKVS(const ostrel::Args& values) {
  if (values.empty()) return ostrel::NewError("没有需要发送的数据");
  if (values.size() == 1) return SendV(values[0]);
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValues(values);
  ostrel::Error err = SendV(ostrel::Value(std::make_shared<SuperValue>(doc)));
  doc.Clear();
  return err;
}

int WsSvrConn::SubscribleChannel(std::string_view list, std::string* refused) {
  auto owner = owner_.lock();
  if (!owner) return 0;
  ostrel::MutexLock lock(sub_mu_);
  if (closed_) return 0;
  int n = 0;
  WsTopicAdmission admission(static_cast<std::size_t>(channel_map_.Count()));
  ForEachTopic(list, [&](std::string_view item) {
    std::string topic(item);
    if (channel_map_.Contain(topic) || !admission.Take(topic)) return;
    goutils::utils::GlobalLogger().Debugf("[订阅]通道:[%s], %s", topic, remote_addr_);
    std::weak_ptr<WsSvrConn> weak = weak_from_this();
    owner->sc_->SubscribeChannel(
        topic, ostrel::Value(shared_from_this()),
        [weak](const ostrel::Value& sender, std::string_view, const ostrel::Value&,
               const ostrel::Value& data, const ostrel::Value&, bool&) {
          auto self = weak.lock();
          return !self || self->OnChannelRecv(sender, data);
        });
    channel_map_.Set(topic, true);
    ++n;
  });
  if (admission.Refused() > 0) {
    owner->topic_refused_n_ += admission.Refused();
    // Said once per client: it keeps asking past its bounds.
    if (topic_refused_.fetch_add(admission.Refused()) == 0) {
      goutils::utils::GlobalLogger().WarnTypef(owner->LogTypeStr, "[%s]订阅被拒绝:%s", remote_addr_,
                                               admission.Reason());
    }
    if (refused != nullptr) *refused = std::string(admission.Reason());
  }
  return n;
}

void WsSvrConn::Release(WsHttpService& owner, const std::string& topic) {
  (void)owner.sc_->UnsubscribeChannel(topic, ostrel::Value(shared_from_this()));  // held: removed
  // Topics come from clients: one that nobody holds any more is forgotten.
  (void)owner.sc_->RemoveChannelIfEmpty(topic);  // still held by others: kept
}

int WsSvrConn::UnsubscribleChannel(std::string_view list) {
  auto owner = owner_.lock();
  if (!owner) return 0;
  ostrel::MutexLock lock(sub_mu_);
  int n = 0;
  ForEachTopic(list, [&](std::string_view item) {
    std::string topic(item);
    if (!channel_map_.RemoveEx(topic)) return;
    goutils::utils::GlobalLogger().Debugf("[取消订阅]通道:[%s], %s", topic, remote_addr_);
    Release(*owner, topic);
    ++n;
  });
  return n;
}

bool WsSvrConn::OnChannelRecv(const ostrel::Value& sender, const ostrel::Value& data) {
  {
    ostrel::MutexLock lock(mu_);
    if (!conn_) return true;
  }
  ostrel::Bytes text;
  if (data.kind() == ostrel::Kind::String) {
    text = ostrel::Bytes::Copy(data.AsString());
  } else if (data.kind() == ostrel::Kind::Bytes) {
    text = data.AsBytes().Detach();
  } else if (auto doc = data.As<PublishedDoc>()) {
    text = doc->Text(trans_attach_info_.load() && sender.As<WsSvrConn>() != nullptr);
    if (text.size() == 0) return true;  // too long to send, said by the document
  } else {
    std::fprintf(stderr, "%s",
                 ostrel::Sprintf("[WsSvrConn.onChannelRecv]未知的分发数据:%v\r\n", data).c_str());
    return false;
  }
  const auto size = static_cast<std::int64_t>(text.size());
  if (ostrel::Error err = SendText(std::move(text))) {
    ostrel::MutexLock lock(mu_);
    last_warning_ = ostrel::Sprintf("[%s]发送数据出现异常:%s", ostrel::NowString(), err->Error());
    return true;
  }
  if (auto owner = owner_.lock(); owner && owner->monitor_send_) owner->monitor_send_->Delta(size);
  return true;
}

void WsSvrConn::OnClose() {
  auto owner = owner_.lock();
  {
    ostrel::MutexLock lock(sub_mu_);
    closed_ = true;
    std::vector<std::string> topics;
    channel_map_.Range([&](const std::string& t, const bool&) {
      topics.push_back(t);
      return true;
    });
    for (const auto& t : topics) {
      if (owner) Release(*owner, t);
      channel_map_.Remove(t);
    }
  }
  goutils::utils::GlobalLogger().Debugf("[断线][%s]", remote_addr_);
  ended_ = true;
  if (owner) drops_.LinkEnded({owner->LogTypeStr, remote_addr_});
  ostrel::MutexLock lock(mu_);
  // What its queue still held is lost with the link.
  if (const auto unsent = static_cast<std::int64_t>(conn_ ? conn_->UnsentAtEnd() : 0);
      unsent > 0 && owner) {
    dropped_ += unsent;
    owner->drop_n_ += unsent;
    goutils::utils::GlobalLogger().WarnTypef(
        owner->LogTypeStr, "[%s]%d blocks queued for the peer dropped as its link ended",
        remote_addr_, unsent);
  }
  conn_.reset();
}

WsHttpService::WsHttpService(RegisterFunc reg, UnregisterFunc unreg)
    : handefun_(std::move(reg)),
      unhandlefun_(std::move(unreg)),
      conn_options_(WsTopicOptions()),
      sc_(goutils::utils::NewSubscribeCenterASync()) {
  sc_->ConfigASyncTaskDefaultMaxQueue(10240);
}

std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(RegisterFunc reg, UnregisterFunc unreg) {
  auto s = std::make_shared<WsHttpService>(std::move(reg), std::move(unreg));
  std::weak_ptr<WsHttpService> weak = s;
  // The service's own subscription is keyed by a token it owns: a key holding the service
  // would keep it alive through its own hub.
  s->sc_->SubscribeChannel(
      "/cmd", ostrel::Value(s->cmd_key_),
      [weak](const ostrel::Value& sender, std::string_view, const ostrel::Value&,
             const ostrel::Value& data, const ostrel::Value&, bool&) {
        auto self = weak.lock();
        return !self || self->OnRecvCmd(sender, data);
      });
  return s;
}

bool WsHttpService::ConfigServiceUrl(std::string_view path) {
  std::string old;
  {
    ostrel::MutexLock lock(mu_);
    if (path == ws_req_url_) return false;
    old = ws_req_url_;
    ws_req_url_ = std::string(path);
  }
  if (unhandlefun_) unhandlefun_(old);
  if (path.empty() || !handefun_) return true;
  std::weak_ptr<WsHttpService> weak = weak_from_this();
  handefun_(path, goutils::gohttp::MakeHandler([weak](ResponseWriter& w, Request& r) {
              if (auto self = weak.lock()) return self->OnHttpHandle(w, r);
              goutils::gohttp::NotFound(w, r);
            }));
  return true;
}

void WsHttpService::Close() {
  std::string path = ServiceURL();
  if (unhandlefun_ && !path.empty()) unhandlefun_(path);
}

std::string WsHttpService::ServiceURL() const {
  ostrel::MutexLock lock(mu_);
  return ws_req_url_;
}

void WsHttpService::SetConnOptions(const goutils::gohttp::WsOptions& options) {
  ostrel::MutexLock lock(mu_);
  conn_options_ = options;
}

goutils::gohttp::WsOptions WsHttpService::ConnOptions() const {
  ostrel::MutexLock lock(mu_);
  return conn_options_;
}

std::pair<int, int> WsHttpService::TopicCounts() const {
  return sc_->ChannelCountEx();
}

std::string WsHttpService::ExStatus() const {
  return sc_->StatusString();
}

void WsHttpService::ConfigMonitor(std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send,
                                  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv) {
  monitor_send_ = std::move(send);
  monitor_recv_ = std::move(recv);
}

void WsHttpService::DispatchMessage(std::string_view topic, const ostrel::Value& value) {
  std::string text;
  if (value.kind() == ostrel::Kind::String) {
    goutils::utils::JSONBuilder b;
    b.ObjectBegin()
        .AddEscapeStr("__topic", topic)
        .Spliter()
        .AddEscapeStr("__msg", value.AsString())
        .ObjectEnd();
    text = std::string(b.String());
  } else if (auto given = value.As<SuperValue>()) {
    given->SetKeyValue("__topic", topic);
    text = given->AsJSONBytes(false).str();
  } else {
    SuperValue doc = myproj::wrapper::NewSVObject();
    doc.SetKeyValue("__topic", topic);
    doc.SetKeyValue("__msg", value);
    text = doc.AsJSONBytes(false).str();
    doc.Clear();
  }
  // The service's own publications get no count.
  (void)sc_->DispatchData(topic, ostrel::Value(), ostrel::Value(text), ostrel::Value());
}

bool WsHttpService::OriginAllowed(const Request& r) const {
  if (OriginCheck) return OriginCheck(r);
  std::vector<std::string> listed;
  for (const auto& o : AllowedOrigins)
    listed.push_back(NormalWsOrigin(o));
  return WsOriginAllowed(r, listed, true);
}

void WsHttpService::OnHttpHandle(ResponseWriter& w, Request& r) {
  // An Origin that is no absolute URL or path, or that the owner did not list.
  if (!OriginAllowed(r)) {
    if (std::string line = origin_warns_.Admit(WsOriginRefusalText(r)); !line.empty())
      goutils::utils::GlobalLogger().WarnTypef(LogTypeStr, "%s", line);
    return goutils::gohttp::Error(w, "403 Forbidden", 403);
  }
  if (!r.upgrade) return goutils::gohttp::Error(w, "Bad Request", 400);
  auto [ws, err] = r.upgrade->Accept(ConnOptions());
  if (err) return;
  std::string remote = r.remote_addr;
  auto conn = std::make_shared<WsSvrConn>(ws, shared_from_this(), remote);
  online_++;
  if (OnWsConnected && !OnWsConnected(*this, *conn)) {
    conn->OnClose();
    online_--;
    ws->Close();
    return;
  }
  auto self = shared_from_this();
  ws->StartReading(
      [self, weak = std::weak_ptr<WsSvrConn>(conn)](std::uint8_t type, const ostrel::Bytes& data) {
        if (auto c = weak.lock()) {
          // Dumped; the next frame is read.
          (void)goutils::utils::PanicHandlerWithDebugString("",
                                                            [&] { self->OnRecv(c, type, data); });
        }
      },
      [self, conn](const ostrel::Error& err) { self->OnConnEnd(*conn, err); });
}

void WsHttpService::OnConnEnd(WsSvrConn& conn, const ostrel::Error& err) {
  goutils::utils::GlobalLogger().DebugTypef(LogTypeStr, "接收消息出现异常:%s",
                                            ostrel::ErrText(err));
  if (goutils::gohttp::WsCutByLimit(err)) {
    cut_n_++;
    if (std::string line = cut_warns_.Admit(ostrel::Sprintf(
            "[%s]客户端不读取、无响应或消息过大, 已断开:%s", conn.String(), err->Error()));
        !line.empty()) {
      goutils::utils::GlobalLogger().WarnTypef(LogTypeStr, "%s", line);
    }
  }
  (void)goutils::utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle",
                                                    [&] { conn.OnClose(); });  // dumped
  online_--;
}

void WsHttpService::OnRecv(const std::shared_ptr<WsSvrConn>& conn, std::uint8_t type,
                           const ostrel::Bytes& data) {
  if (monitor_recv_) monitor_recv_->Delta(static_cast<std::int64_t>(data.size()));
  if (type != 1) return;
  auto [parsed, err] = myproj::wrapper::NewSVFromBufCache(data.view(), false);
  if (err || !parsed) {
    std::string text(data.view());
    if (text.size() > 127) {
      text.resize(127);
      text += "...";
    }
    goutils::utils::GlobalLogger().WarnTypef(LogTypeStr, "非法的数据:%s, from:%s, err:%s", text,
                                             conn->String(), ostrel::ErrText(err));
    return;
  }
  SuperValue doc = *parsed;
  std::string topic = doc.StringByName("__topic", "");
  if (topic.empty()) topic = "unkown";
  const std::size_t bound = WsTextBound(data.size());
  if (topic == "__ECHO") {
    ostrel::Bytes echo = WsDocText(doc, bound);
    if (echo.size() == 0) return WarnTextTooLong(LogTypeStr, conn->String(), bound);
    (void)conn->SendText(std::move(echo));  // dropped when not read
    return;
  }
  if (TransAttachInfoFlag && doc.IsObject())
    doc.ForceByPath("__clients").SetKeyValue("from-addr", conn->String());
  if (OnTransTopicEx) return OnTransTopicEx(*this, *conn, topic, doc);
  ostrel::Value out =
      ostrel::Value(std::make_shared<PublishedDoc>(doc, conn->String(), bound, LogTypeStr));
  if (OnTransTopic) {
    ostrel::Value v = OnTransTopic(*this, *conn, topic, doc);
    if (auto d = v.As<SuperValue>()) {
      out = ostrel::Value(std::make_shared<PublishedDoc>(*d, conn->String(), bound, LogTypeStr));
    } else if (v.kind() != ostrel::Kind::Null) {
      out = v;
    }
  }
  // The publisher gets no count; refused deliveries are counted by the hub.
  (void)sc_->DispatchData(topic, ostrel::Value(std::static_pointer_cast<ostrel::Object>(conn)), out,
                          ostrel::Value());
}

bool WsHttpService::OnRecvCmd(const ostrel::Value& sender, const ostrel::Value& data) {
  auto conn = sender.As<WsSvrConn>();
  if (!conn) {
    goutils::utils::GlobalLogger().WarnTypef(LogTypeStr, "命令没有Sender");
    return true;
  }
  auto doc = data.As<PublishedDoc>();
  if (!doc) return true;
  struct Cmd {
    std::string cmd, channels;
    bool has_attach = false;
    std::int64_t attach = 0;
  };
  Cmd c = doc->With([](SuperValue& d) {
    Cmd c;
    c.cmd = d.StringByName("cmd", "");
    c.channels = d.StringByName("channels", "");
    c.has_attach = d.CheckExistsIntFunc("request-attach", [&](std::int64_t v) { c.attach = v; });
    return c;
  });
  // A reply the client has no room for is dropped and counted like any frame.
  if (c.cmd == "subscribe") {
    std::string refused;
    int n = conn->SubscribleChannel(c.channels, &refused);
    if (c.has_attach) conn->trans_attach_info_ = c.attach == 1;
    ostrel::Args reply{ostrel::Value("code"),        ostrel::Value(refused.empty() ? 0 : -1),
                       ostrel::Value("channels"),    ostrel::Value(c.channels),
                       ostrel::Value("n"),           ostrel::Value(n),
                       ostrel::Value("client-addr"), ostrel::Value(conn->String())};
    if (!refused.empty()) reply.insert(reply.end(), {ostrel::Value("msg"), ostrel::Value(refused)});
    (void)conn->SendKVS(reply);  // as above
  } else if (c.cmd == "unsubscribe") {
    int n = conn->UnsubscribleChannel(c.channels);
    (void)conn->SendKVS(ostrel::Args{ostrel::Value("code"), ostrel::Value(0),
                                     ostrel::Value("channels"), ostrel::Value(c.channels),
                                     ostrel::Value("n"), ostrel::Value(n)});  // as above
  }
  return true;
}

}  // namespace myproj::prjhttpws
