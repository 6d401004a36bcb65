// The NTRIP client connection: configuration from the sharing key, the engine's hooks as
// events, the periodic posts, the receive check and the forced disconnects.
#include "sp/ntrip/ntrip_client_node.h"

#include "goutils/gis/nmea.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/strlist.h"
#include "ostrel/connstring.h"
#include "ostrel/format.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/mask.h"
#include "ostrel/numconv.h"
#include "ostrel/timeutil.h"
#include "sp/ntrip/conn_log.h"
#include "sp/ntrip/exchange_buffer.h"
#include "sp/ntrip/ntrip_client.h"
#include "sp/sputils/conn_contract.h"

namespace sp::ntrip {

using ostrel::Value;
namespace sputils = sp::sputils;

namespace {

std::int64_t ClientNowNano() {
  return ostrel::Time::Now().UnixNano();
}

// A duration text, `def` when it is missing, empty or unreadable.
ostrel::Duration DurationSetting(const ostrel::StrMap& m, std::string_view key,
                                 ostrel::Duration def) {
  return ostrel::ParseDurationEx(m.StringByName(key, ""), def);
}

// Posts fn under the object's group id on the default group task executor.
void PostUnder(const std::string& task_id, std::function<void()> fn) {
  // A refused post loses this run only: periodic work comes again at its next period.
  (void)goutils::utils::DefaultGroupTaskExecutor().Post(Value(task_id), std::move(fn));
}

// The caster and mount point the engine asks for, with its user but no password.
std::string LogAddr(const NtripClient& engine) {
  const std::string user = engine.GetUser();
  const std::string at =
      ostrel::Sprintf("%s/%s", engine.GetRemoteAddr(), engine.GetRequestService());
  return user.empty() ? at : user + "@" + at;
}

}  // namespace

NtripClientNode::NtripClientNode(std::string_view key) : ex_(ostrel::subpub::NewSubchannel()) {
  ostrel::WriterLock lock(lk_);
  confMap_.URLFormDecode(key);
}

NtripClientNode::~NtripClientNode() {
  (void)Close();  // always succeeds
}

void NtripClientNode::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  ex_->Sub(id, topic, std::move(fn));
}

bool NtripClientNode::Unsub(std::string_view id, std::string_view topic) {
  return ex_->Unsub(id, topic);
}

void NtripClientNode::Publish(std::string_view topic, const ostrel::Args& values) {
  ex_->Pub(topic, 0, values);
}

void NtripClientNode::SetStatusText(std::string text) {
  ostrel::MutexLock lock(text_mu_);
  statusText_ = std::move(text);
}

std::string NtripClientNode::StatusText() const {
  ostrel::MutexLock lock(text_mu_);
  return statusText_;
}

std::string NtripClientNode::TaskId() const {
  ostrel::ReaderLock lock(lk_);
  return taskId_;
}

std::shared_ptr<NtripClient> NtripClientNode::Engine() const {
  ostrel::ReaderLock lock(lk_);
  return conn_;
}

void NtripClientNode::InstallHooks(NtripClient& engine, const std::shared_ptr<ConnEventLog>& log) {
  std::weak_ptr<NtripClientNode> weak = weak_from_this();
  engine.OnRecvBuf = [weak](NtripClient&, const ostrel::Bytes& bytes) {
    auto self = weak.lock();
    if (!self) return;
    self->Publish(sputils::kTopicData, {Value(0), Value(bytes), Value("")});
    self->lastrecvT_ = ClientNowNano();
  };
  engine.OnConnected = [log](NtripClient&) { log->Dialled(); };
  engine.OnConnectFail = [weak, log](NtripClient&, const ostrel::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    log->Failed(ostrel::ErrText(err));
    self->SetStatusText(
        ostrel::Sprintf("[%s]连接失败:%s", ostrel::NowString(), ostrel::ErrText(err)));
    self->Publish(sputils::kTopicNotify,
                  {Value(static_cast<int>(sputils::kEvtConnectError)), Value(err)});
  };
  engine.OnDisconnected = [weak, log](NtripClient&, std::string_view reason) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->closing_.load()) log->Down(reason);
    self->Publish(sputils::kTopicNotify,
                  {Value(static_cast<int>(sputils::kEvtDisconnected)), Value(""), Value(reason)});
    self->SetStatusText(ostrel::Sprintf("[%s]断线:%s", ostrel::NowString(), reason));
  };
  engine.OnResponseAuth = [weak, log](NtripClient& c, std::string_view text, const ostrel::Error&) {
    auto self = weak.lock();
    if (!self) return;
    switch (c.AuthState()) {
      case 1: {
        self->lastrecvT_ = ClientNowNano();
        std::string_view line = text;
        if (line.ends_with("\r\n")) line.remove_suffix(2);
        const std::string addr = c.GetRemoteAddr();
        self->Publish(sputils::kTopicNotify,
                      {Value(static_cast<int>(sputils::kEvtConnected)), Value(addr),
                       Value(ostrel::Sprintf("msg=%s&addr=%s", line, addr))});
        PostUnder(self->TaskId(), [weak] {
          auto node = weak.lock();
          if (!node) return;
          node->PostCycle();
          ostrel::MutexLock lock(node->text_mu_);
          node->afterAuth_.clear();
        });
        self->SetStatusText(ostrel::Sprintf("[%s]认证成功:%s", ostrel::NowString(), line));
        log->Up();
        break;
      }
      case -1:
        self->Publish(sputils::kTopicNotify, {Value(static_cast<int>(sputils::kEvtConnectError)),
                                              Value(ostrel::NewError(std::string(text)))});
        self->SetStatusText(ostrel::Sprintf("[%s]认证失败:%s", ostrel::NowString(), text));
        if (!self->closing_.load()) log->Refused("认证失败", text);
        break;
      default:
        self->Publish(sputils::kTopicNotify, {Value(static_cast<int>(sputils::kEvtConnectError)),
                                              Value(ostrel::NewError(std::string(text)))});
        self->SetStatusText(ostrel::Sprintf("[%s]认证异常:%s", ostrel::NowString(), text));
        // A reply cut short by the node's own close is no event of the caster's.
        if (!self->closing_.load()) log->Refused("认证异常", text);
        break;
    }
  };
}

ostrel::Error NtripClientNode::CheckStart() {
  std::shared_ptr<NtripClient> engine;
  {
    ostrel::WriterLock lock(lk_);
    if (startedflag_.load() == 1) return nullptr;
    taskId_ = ostrel::Sprintf("NtripClientNode-%d", goutils::utils::NewObjectDNA());
    engine = NewNtripClient();
    engine->SetSleepRecvDuration(confMap_.IntByName("sleeprecvms", -1) * ostrel::kMillisecond);

    const std::string connstr = confMap_.StringByName("connstr", "");
    if (!connstr.empty()) {
      (void)engine->ConfigConnectString(connstr);  // a new engine: whether it changed is moot
      const ostrel::ConnString cs = ostrel::ParseConnString(connstr);
      if (!cs.Path.empty()) {
        [[maybe_unused]] auto [mount, nmea, rest] = goutils::utils::Split3Str(cs.Path, "/");
        if (!mount.empty()) {
          (void)engine->ConfigRequestService(mount);  // as above
          if (!nmea.empty()) postNmea_ = std::string(nmea);
        }
      }
    }
    const std::string user = confMap_.StringByName("user", "");
    const std::string pass = confMap_.StringByName("pass", "");
    const std::string mp = confMap_.StringByName("mp", "");
    if (!user.empty()) engine->SetUser(user);
    if (!pass.empty()) engine->SetPass(pass);
    if (!mp.empty()) (void)engine->ConfigRequestService(mp);  // as above

    const std::string blh = confMap_.StringByName("blh", "");
    if (!blh.empty()) {
      const auto pos = ostrel::StrTo3Float64(blh, ",");
      goutils::gis::NMEA gga = goutils::gis::NewNMEA();
      (void)gga.ParseText(goutils::gis::kNmeaGGATemplate);  // the template always reads
      gga.SetLat(pos[0]);
      gga.SetLng(pos[1]);
      gga.SetHeight(pos[2]);
      postNmea_ = gga.Encode();
    }
    const std::string nmea = confMap_.StringByName("nmea", "");
    if (!nmea.empty()) postNmea_ = nmea;
    fixedData_ = confMap_.StringByName("data", "");

    ostrel::Duration min_interval =
        DurationSetting(confMap_, "reconnectMinInterval", 5 * ostrel::kSecond);
    if (min_interval <= ostrel::Duration{0}) min_interval = 5 * ostrel::kSecond;
    engine->ConfigReconnectMinInterval(min_interval);
    InstallHooks(*engine, std::make_shared<ConnEventLog>("ntripclient", LogAddr(*engine)));

    std::weak_ptr<NtripClientNode> weak = weak_from_this();
    const std::string task = taskId_;
    auto& patrol = ostrel::gotask::DefaultPatrolTask();
    const std::int64_t interval = confMap_.IntByName("interval", 0);
    if (interval > 0) {
      (void)patrol.AddTask(
          Value(task), interval * ostrel::kSecond, [weak, task](const Value&, const ostrel::Args&) {
            PostUnder(task, [weak] {
              if (auto self = weak.lock()) self->PostCycle();
            });
          });  // a full command queue leaves the object without periodic posts, as a refused add
    }
    recvtimout_ = confMap_.IntByName("checkrecvtimeout", 300) * ostrel::kSecond;
    if (recvtimout_ > ostrel::Duration{0}) {
      (void)patrol.AddTask(Value(task + "-check"), recvtimout_,
                           [weak, task](const Value&, const ostrel::Args&) {
                             PostUnder(task, [weak] {
                               if (auto self = weak.lock()) self->CheckRecvTimeout();
                             });
                           });  // as above: a refused add leaves the object without the check
    }
    const ostrel::Duration dis =
        DurationSetting(confMap_, "disconnectinterval", ostrel::Duration{0});
    if (dis > ostrel::Duration{0}) {
      const ostrel::Duration block =
          DurationSetting(confMap_, "blockinterval", ostrel::Duration{0});
      (void)patrol.AddTask(Value(task + "-dis"), dis,
                           [weak, task, block](const Value&, const ostrel::Args&) {
                             PostUnder(task, [weak, block] {
                               if (auto self = weak.lock()) self->ForcedDisconnect(block);
                             });
                           });  // as above: without the forced disconnects
    }
    Publish(sputils::kTopicNotify,
            {Value(static_cast<int>(sputils::kEvtStarted)), Value("checkstart")});
    (void)engine->CheckStart();  // 1: a new engine always starts
    conn_ = engine;
    startedflag_ = 1;
  }
  return nullptr;
}

void NtripClientNode::SendText(NtripClient& engine, std::string text, bool keep) {
  std::string line = text;
  if (!line.ends_with("\r\n")) line += "\r\n";
  const ostrel::Bytes bytes = ostrel::Bytes::Own(std::move(line));
  std::weak_ptr<NtripClientNode> weak = weak_from_this();
  engine.PostBuf(bytes, [weak, bytes, keep, text = std::move(text)](const ostrel::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    const Value n(static_cast<int>(bytes.size()));
    if (err) {
      self->Publish(sputils::kTopicNotify, {Value(static_cast<int>(sputils::kEvtSendError)), n,
                                            Value(bytes), Value("nmea")});
      if (keep) {
        ostrel::MutexLock lock(self->text_mu_);
        self->afterAuth_ = text;
      }
      return;
    }
    self->Publish(sputils::kTopicNotifyExt,
                  {Value(static_cast<int>(sputils::kEvtSent)), n, Value(bytes), Value("nmea")});
  });
}

// The settings are read under the lock; the exchange and the write happen without it, so a
// slow subscriber or caster holds up neither configuration nor disconnects.
void NtripClientNode::PostCycle() {
  std::shared_ptr<NtripClient> engine;
  std::string nmea, fixed;
  {
    ostrel::ReaderLock lock(lk_);
    engine = conn_;
    nmea = postNmea_;
    fixed = fixedData_;
  }
  if (!engine || engine->AuthState() != 1) return;
  auto exchange = std::make_shared<ExchangeBuffer>();
  Publish(sputils::kTopicExchange,
          {Value(static_cast<int>(sputils::kEvtExchange)), Value("nmea"), Value(exchange)});
  std::string filled = exchange->Data();
  if (!filled.empty()) return SendText(*engine, std::move(filled), false);
  if (!nmea.empty()) {
    (void)engine->PostNmeaTempl(nmea);  // the text queued is not reported
    return;
  }
  if (!fixed.empty()) return SendText(*engine, std::move(fixed), false);
  std::string after;
  {
    ostrel::MutexLock text_lock(text_mu_);
    after = afterAuth_;
  }
  if (!after.empty()) SendText(*engine, std::move(after), false);
}

ostrel::Result<Value> NtripClientNode::ExecuteAction(int action, const ostrel::Args& args) {
  if (args.empty() || args[0].kind() != ostrel::Kind::String || args[0].AsString().empty()) {
    return {Value(), ostrel::NewError("非法的数据")};
  }
  std::string text = args[0].AsString();
  if (action == 1) {
    ostrel::StrMap form;
    form.URLFormDecode(text);
    text = form.StringByName("nmea", "");
    if (text.empty()) text = form.StringByName("data", "");
    if (text.empty()) return {Value(), ostrel::NewError("无效数据, nmea/data")};
  }
  const std::shared_ptr<NtripClient> engine = Engine();
  if (engine && engine->AuthState() == 1) {
    SendText(*engine, std::move(text), true);
  } else {
    ostrel::MutexLock lock(text_mu_);
    afterAuth_ = std::move(text);
  }
  return {Value(), nullptr};
}

void NtripClientNode::CheckRecvTimeout() {
  ostrel::ReaderLock lock(lk_);
  if (!conn_ || !conn_->Connected() || recvtimout_ <= ostrel::Duration{0}) return;
  if (ClientNowNano() - lastrecvT_.load() > recvtimout_.count()) {
    conn_->RequestDis("超时未收到数据, 请求断线");
  }
}

void NtripClientNode::ForcedDisconnect(ostrel::Duration block) {
  ostrel::WriterLock lock(lk_);
  if (!conn_) return;
  if (block > ostrel::Duration{0}) conn_->SetBlockTime(ostrel::Time::Now().Add(block));
  conn_->RequestDis("请求断线");
}

std::string NtripClientNode::GetStatus(const ostrel::Args&) {
  ostrel::ReaderLock lock(lk_);
  if (startedflag_.load() != 1) return "服务已经关闭";
  ostrel::StrMap shown;
  shown.CopyFrom(confMap_);
  if (shown.Contains("pass")) shown.Set("pass", std::string(ostrel::kMaskedSecret));
  if (const std::string* cs = confMap_.Find("connstr")) {
    shown.Set("connstr", ostrel::MaskUserInfo(*cs).value_or(*cs));
  }
  return ostrel::Sprintf("%s,%s,ex:%s", shown.URLEncode0(), StatusText(), ex_->Status());
}

ostrel::Error NtripClientNode::Close() {
  std::shared_ptr<NtripClient> engine;
  std::string task;
  {
    ostrel::WriterLock lock(lk_);
    closing_ = true;
    engine = std::move(conn_);
    task = std::move(taskId_);
    confMap_.Reset();
    startedflag_ = 0;
  }
  if (engine) {
    engine->StopAndWait();
    engine->Reset();
  }
  if (!task.empty()) {
    auto& patrol = ostrel::gotask::DefaultPatrolTask();
    for (const std::string& key : {task, task + "-check", task + "-dis"}) {
      (void)patrol.DelTask(Value(key));  // an entry that was never added is ignored
    }
  }
  return nullptr;
}

ostrel::ConnectObjectRefStorage& NtripClientStorage() {
  static auto* storage =
      new ostrel::ConnectObjectRefStorage([](const std::string& key) -> ostrel::ObjectRef {
        return std::make_shared<NtripClientNode>(key);
      });
  return *storage;
}

ostrel::Result<Value> CheckGetNtripClient(const ostrel::Args& args) {
  auto map = args.empty() ? nullptr : args[0].As<ostrel::StrMap>();
  if (!map) return {Value(), ostrel::NewError("无效的参数")};
  const std::string key = map->URLFormEncodeKeylst(
      {"connstr", "proxydial", "checkrecvtimeout", "reconnectMinInterval", "disconnectinterval",
       "blockinterval", "connrand", "copybuf", "sleeprecvms", "user", "pass", "mp", "nmea",
       "interval", "data", "blh"});
  return {Value(NtripClientStorage().CheckGetRef(key)), nullptr};
}

}  // namespace sp::ntrip
