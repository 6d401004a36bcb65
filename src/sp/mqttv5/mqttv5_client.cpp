// MqttV5Client: start and close, the connection and its handlers, publishing, the publish
// option and the status text.
#include "sp/mqttv5/mqttv5_client.h"

#include <boost/url/parse.hpp>

#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/panic_record.h"
#include "ostrel/timeutil.h"
#include "sp/mqttv5/mqttv5_state.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;
using sputils::kTopicNotify;
using sputils::kTopicNotifyExt;

ostrel::StrMap DecodeKey(std::string_view key) {
  ostrel::StrMap m;
  m.URLFormDecode(key);
  return m;
}

std::string WithScheme(const std::string& addr) {
  return addr.find("//") == std::string::npos ? "mqtt://" + addr : addr;
}

}  // namespace

MqttV5Client::State::State(std::string_view key, MqttV5Options opts) : opts_(std::move(opts)) {
  const ostrel::StrMap conf = DecodeKey(key);
  addr_ = conf.StringByName("connstr", "");
  clientId_ = conf.StringByName("clientid", "");
  user_ = conf.StringByName("user", "");
  pass_ = conf.StringByName("pass", "");
  // The address as status texts and events show it: the key's one masking applied.
  showaddr_ = DecodeKey(ostrel::MaskConnKeyPasswords(key)).StringByName("connstr", "");
  showurl_ = WithScheme(showaddr_);
}

void MqttV5Client::State::SetStatus(const std::string& text) {
  std::string stamped = "[" + ostrel::NowString() + "]" + text;
  ostrel::MutexLock lock(statusmu_);
  statusText_ = std::move(stamped);
}

std::string MqttV5Client::State::GetStatus() {
  std::string status;
  {
    ostrel::MutexLock lock(statusmu_);
    status = statusText_;
  }
  return ostrel::Sprintf("%s,%s,ex:%s", showaddr_, status, ex_.Status());
}

void MqttV5Client::State::Notify(const ostrel::Args& values) {
  ex_.Pub(kTopicNotify, 0, values);
}

std::shared_ptr<MqttConn> MqttV5Client::State::Conn() {
  ostrel::MutexLock lock(cmmu_);
  return cm_;
}

ostrel::Error MqttV5Client::State::CheckStart() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ == 1) return nullptr;
  SetStatus("创建ConnectionManager, 等待与服务器建立连接");
  // Open before connecting, so the command of a connection that comes up at once is kept.
  const std::uint64_t epoch = OpenQueue();
  ostrel::Error err = Connect();
  if (err) {
    SetStatus(ostrel::Sprintf("创建连接异常:%s", ostrel::ErrText(err)));
    Notify({Value(sputils::kEvtConnectError), Value(err)});
  }
  // A worker left by an earlier close has been told to stop and ends by itself.
  if (worker_.joinable()) worker_.detach();
  closewg.Add(1);
  worker_ = std::thread([self = shared_from_this(), epoch] { self->Work(epoch); });
  Notify({Value(sputils::kEvtStarted)});
  startedflag_ = 1;
  return err;
}

ostrel::Error MqttV5Client::State::Connect() {
  if (addr_.empty()) return ostrel::NewError("invalid server addr");
  const std::string url = WithScheme(addr_);
  if (auto parsed = boost::urls::parse_uri_reference(url); !parsed) {
    return ostrel::NewError(ostrel::Sprintf("parse %q: %s", showurl_, parsed.error().message()));
  }
  MqttConnConfig cfg;
  cfg.url = url;
  cfg.client_id = clientId_;
  cfg.user = user_;
  cfg.pass = pass_;
  cfg.retry_min = opts_.retry_min;
  cfg.retry_max = opts_.retry_max;
  auto [conn, err] = MqttConn::Make(std::move(cfg), Handlers());
  if (err) return err;
  ostrel::MutexLock cmlock(cmmu_);
  cm_ = std::move(conn);
  return nullptr;
}

MqttConnHandlers MqttV5Client::State::Handlers() {
  // The handlers may outlive the object by a moment; they then do nothing.
  std::weak_ptr<State> weak = weak_from_this();
  MqttConnHandlers h;
  h.up = [weak] {
    if (auto st = weak.lock()) st->OnUp();
  };
  h.message = [weak](std::string_view topic, const ostrel::Bytes& payload) {
    if (auto st = weak.lock()) st->OnMessage(topic, payload);
  };
  h.client_error = [weak](const std::string& err) {
    if (auto st = weak.lock()) st->OnClientError(err);
  };
  h.server_disconnect = [weak](int code, const std::string& reason) {
    if (auto st = weak.lock()) st->OnServerDisconnect(code, reason);
  };
  return h;
}

void MqttV5Client::State::OnUp() {
  const int n = connectN.fetch_add(1) + 1;
  SetStatus(ostrel::Sprintf("连接成功, 连接次数:%d", n));
  {
    // A new session holds no subscription: every filter is subscribed again and pending
    // unsubscriptions are forgotten.
    ostrel::WriterLock lock(sublk_);
    std::erase_if(sublst_,
                  [](const auto& e) { return e.second.state == SubState::kToUnsubscribe; });
    for (auto& [topic, item] : sublst_)
      item.state = SubState::kToSubscribe;
  }
  Notify({Value(sputils::kEvtConnected), Value(showurl_), Value("")});
  PushCmd(MqttCmd::CheckAll());
}

void MqttV5Client::State::OnMessage(std::string_view topic, const ostrel::Bytes& payload) {
  // A subscriber that throws costs this message only.
  (void)ostrel::CatchPanic([&] {
    ex_.Pub(topic, 0, {Value(sputils::kEvtData), Value(payload), Value(topic)});
  });
}

void MqttV5Client::State::OnClientError(const std::string& err) {
  SetStatus(ostrel::Sprintf("断开连接:%s", err));
  Notify({Value(sputils::kEvtDisconnected), Value(""), Value(err)});
}

void MqttV5Client::State::OnServerDisconnect(int code, const std::string& reason) {
  const std::string text = reason.empty() ? ostrel::Sprintf("reason code: %d", code) : reason;
  Notify({Value(sputils::kEvtDisconnected), Value(""), Value(text)});
}

ostrel::Error MqttV5Client::State::Close() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ != 1) return nullptr;
  startedflag_ = 0;
  std::shared_ptr<MqttConn> conn;
  {
    ostrel::MutexLock cmlock(cmmu_);
    conn = std::move(cm_);
  }
  if (conn) {
    if (ostrel::Error err = conn->Disconnect(opts_.disconnect_deadline))
      SetStatus(ostrel::Sprintf("停止出现异常:%s", ostrel::ErrText(err)));
    // A request still running keeps the connection until it returns.
    conn.reset();
  }
  CloseQueue();
  return nullptr;
}

void MqttV5Client::State::JoinWorker() {
  std::thread worker;
  {
    ostrel::WriterLock lock(startlk_);
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

int MqttV5Client::State::Pub(std::string_view topic, const ostrel::Args& args) {
  if (args.empty()) return -1;
  std::uint8_t qos = 1;
  std::uint32_t expiry = 0;
  if (args.size() >= 2) {
    if (auto opt = args.back().As<PubArgOption>()) {
      qos = opt->qos;
      expiry = opt->expiry.value_or(0);
    } else if (args[1].kind() == ostrel::Kind::String) {
      const ostrel::StrMap settings = DecodeKey(args[1].AsString());
      qos = static_cast<std::uint8_t>(settings.IntByName("qos", 1));
      expiry = static_cast<std::uint32_t>(settings.IntByName("exp", 0));
    }
  }
  ostrel::Bytes payload;
  if (args[0].kind() == ostrel::Kind::Bytes) {
    payload = args[0].AsBytes();
  } else if (args[0].kind() == ostrel::Kind::String) {
    const std::string& text = args[0].AsString();
    payload =
        ostrel::Bytes::Borrow({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  } else {
    return -1;
  }
  return PubMqtt(topic, qos, expiry, payload).value;
}

ostrel::Result<int> MqttV5Client::State::PubMqtt(std::string_view topic, std::uint8_t qos,
                                                 std::uint32_t expiry,
                                                 const ostrel::Bytes& payload) {
  std::shared_ptr<MqttConn> conn = Conn();
  if (!conn) return {-1, ostrel::ErrClosedPipe()};
  if (ostrel::Error err = conn->Publish(topic, qos, expiry, payload.span(), opts_.pub_deadline))
    return {-1, err};
  ex_.Pub(kTopicNotifyExt, 0,
          {Value(sputils::kEvtSent), Value(static_cast<int>(payload.size())), Value(payload),
           Value(topic)});
  return {1, nullptr};
}

MqttV5Client::MqttV5Client(std::string_view key, MqttV5Options opts)
    : st_(std::make_shared<State>(key, std::move(opts))) {}

MqttV5Client::~MqttV5Client() {
  (void)st_->Close();  // never fails
  st_->JoinWorker();
}

ostrel::Error MqttV5Client::CheckStart() {
  return st_->CheckStart();
}

ostrel::Error MqttV5Client::Close() {
  return st_->Close();
}

void MqttV5Client::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  st_->Sub(id, topic, std::move(fn));
}

bool MqttV5Client::Unsub(std::string_view id, std::string_view topic) {
  return st_->Unsub(id, topic);
}

int MqttV5Client::Pub(std::string_view topic, int, const ostrel::Args& args) {
  return st_->Pub(topic, args);
}

std::string MqttV5Client::GetStatus(const ostrel::Args&) {
  return st_->GetStatus();
}

ostrel::Value MqttV5Client::ConvertArgs(int, const ostrel::StrMap& conf) {
  if (conf.empty()) return {};
  std::shared_ptr<PubArgOption> opt;
  if (const std::string* v = conf.Find("msgexp"); v != nullptr && !v->empty()) {
    opt = std::make_shared<PubArgOption>();
    opt->expiry = static_cast<std::uint32_t>(conf.IntByName("msgexp", 0));
  }
  if (const std::string* v = conf.Find("qos"); v != nullptr && !v->empty()) {
    if (!opt) opt = std::make_shared<PubArgOption>();
    opt->qos = static_cast<std::uint8_t>(conf.IntByName("qos", 0));
  }
  return opt ? Value(opt) : Value();
}

ostrel::Result<int> MqttV5Client::PubMqtt(std::string_view topic, std::uint8_t qos,
                                          std::uint32_t expiry, const ostrel::Bytes& payload) {
  return st_->PubMqtt(topic, qos, expiry, payload);
}

void MqttV5Client::WaitDone() {
  st_->closewg.Wait();
}

int MqttV5Client::TopicL() const {
  return st_->TopicL();
}

int MqttV5Client::ConnectN() const {
  return st_->connectN.load();
}

}  // namespace sp::mqttv5
