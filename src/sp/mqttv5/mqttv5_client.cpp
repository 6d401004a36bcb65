// MqttV5Client: start and close, the connection and its handlers, the publish option and
// the status text.
#include "sp/mqttv5/mqttv5_client.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/io.h"
#include "ostrel/numconv.h"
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

// The largest remaining length an MQTT packet can declare.
constexpr std::int64_t kMqttLargestPacket = 268435455;

// "maxpacket": bytes, from 1 to the largest packet MQTT can carry; empty is the default.
ostrel::Result<std::uint32_t> MaxPacket(const std::string& text) {
  if (text.empty()) return {kMqttDefaultMaxPacket, nullptr};
  const std::optional<std::int64_t> n = ostrel::ParseInt64(text);
  if (!n || *n < 1 || *n > kMqttLargestPacket) {
    return {0, ostrel::NewError(ostrel::Sprintf("invalid maxpacket %q: bytes from 1 to %d", text,
                                                kMqttLargestPacket))};
  }
  return {static_cast<std::uint32_t>(*n), nullptr};
}

}  // namespace

void JoinStopped(std::jthread t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  JoinStoppedLater(std::move(t));
}

void JoinStoppedLater(std::jthread t) {
  if (!t.joinable()) return;
  auto held = std::make_shared<std::jthread>(std::move(t));
  ostrel::Go([held] { held->join(); });
}

MqttV5Client::State::State(std::string_view key, MqttV5Options opts) : opts_(std::move(opts)) {
  const ostrel::StrMap conf = DecodeKey(key);
  addr_ = conf.StringByName("connstr", "");
  clientId_ = conf.StringByName("clientid", "");
  user_ = conf.StringByName("user", "");
  pass_ = conf.StringByName("pass", "");
  maxpacket_ = conf.StringByName("maxpacket", "");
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
  std::string text = ostrel::Sprintf("%s,%s,ex:%s", showaddr_, status, ex_.Status());
  const std::uint64_t failed = pub_failed.load();
  const std::uint64_t full = pub_dropped.load();
  if (failed > 0 || full > 0) {
    const std::uint64_t refused = pub_refused.load();
    const std::uint64_t timeout = pub_timeout.load();
    const std::uint64_t down = pub_down.load();
    text += ostrel::Sprintf(",pub-refused:%d,pub-timeout:%d,pub-error:%d", refused, timeout,
                            failed - std::min(failed, refused + timeout + down));
    if (down > 0) text += ostrel::Sprintf(",pub-down:%d", down);
    if (full > 0) text += ostrel::Sprintf(",pub-full:%d", full);
  }
  return text;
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
  auto pubq = std::make_shared<MqttPubQueue>(opts_.pub_queue);
  {
    ostrel::MutexLock cmlock(cmmu_);
    pubq_ = pubq;
  }
  ostrel::Error err = Connect();
  if (err) {
    SetStatus(ostrel::Sprintf("创建连接异常:%s", ostrel::ErrText(err)));
    Notify({Value(sputils::kEvtConnectError), Value(err)});
  }
  // Threads of an earlier start have been told to stop; they end by themselves.
  JoinStoppedLater(std::move(worker_));
  JoinStoppedLater(std::move(publisher_));
  closewg.Add(1);
  worker_ = std::jthread([self = shared_from_this(), epoch] { self->Work(epoch); });
  pubwg_.Add(1);
  publisher_ = std::jthread([self = shared_from_this(), pubq] {
    self->PubWork(pubq);
    self->pubwg_.Done();
  });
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
  auto [max_packet, max_err] = MaxPacket(maxpacket_);
  if (max_err) return max_err;
  MqttConnConfig cfg;
  cfg.url = url;
  cfg.max_packet = max_packet;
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

void MqttV5Client::State::LogDown(const std::string& why) {
  if (down_logged_.exchange(true)) return;
  goutils::utils::GlobalLogger().InfoTypef("mqtt", "[%s]断开连接:%s", showaddr_, why);
}

void MqttV5Client::State::LogUp(int n) {
  down_logged_.store(false);
  goutils::utils::GlobalLogger().InfoTypef("mqtt", "[%s]连接成功, 连接次数:%d", showaddr_, n);
}

void MqttV5Client::State::OnUp() {
  const int n = connectN.fetch_add(1) + 1;
  SetStatus(ostrel::Sprintf("连接成功, 连接次数:%d", n));
  LogUp(n);
  {
    ostrel::WriterLock lock(sublk_);
    sublst_.ConnectionUp();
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
  LogDown(err);
  Notify({Value(sputils::kEvtDisconnected), Value(""), Value(err)});
}

void MqttV5Client::State::OnServerDisconnect(int code, const std::string& reason) {
  const std::string text = reason.empty() ? ostrel::Sprintf("reason code: %d", code) : reason;
  LogDown(text);
  Notify({Value(sputils::kEvtDisconnected), Value(""), Value(text)});
}

ostrel::Error MqttV5Client::State::Close() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ != 1) return nullptr;
  startedflag_ = 0;
  std::shared_ptr<MqttPubQueue> pubq;
  {
    ostrel::MutexLock cmlock(cmmu_);
    pubq = std::move(pubq_);
  }
  // Blocks taken before the close still go out: the publisher hands them to the broker
  // before the connection goes, within the disconnect deadline. A close from one of the
  // publisher's own events does not wait for itself.
  if (pubq) pubq->Close();
  // Blocks still under way after the deadline fail with the connection.
  if (!OnPublisherThread())
    (void)pubwg_.WaitFor(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.disconnect_deadline));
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

void MqttV5Client::State::JoinWorkers() {
  std::jthread worker, publisher;
  {
    ostrel::WriterLock lock(startlk_);
    worker = std::move(worker_);
    publisher = std::move(publisher_);
  }
  JoinStopped(std::move(worker));
  JoinStopped(std::move(publisher));
}

MqttV5Client::MqttV5Client(std::string_view key, MqttV5Options opts)
    : st_(std::make_shared<State>(key, std::move(opts))) {}

MqttV5Client::~MqttV5Client() {
  (void)st_->Close();  // never fails
  st_->JoinWorkers();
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

std::uint64_t MqttV5Client::PubDropped() const {
  return st_->pub_dropped.load();
}

std::uint64_t MqttV5Client::PubFailed() const {
  return st_->pub_failed.load();
}

int MqttV5Client::TopicL() const {
  return st_->TopicL();
}

int MqttV5Client::ConnectN() const {
  return st_->connectN.load();
}

}  // namespace sp::mqttv5
