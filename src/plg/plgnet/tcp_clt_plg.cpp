// The raw TCP client plug-in: configuration, the write path, received blocks, release and
// the status pages.
#include "plg/plgnet/tcp_clt_plg.h"

#include <algorithm>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/dnet/tcp_client.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/executor.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace plg::plgnet {

namespace phu = myproj::prjhttputils;
using goutils::dnet::TcpClt;
using goutils::utils::GlobalLogger;
using myproj::wrapper::SuperValue;

namespace {

constexpr std::size_t kDebugHexMax = 100;

std::string DebugHex(std::string_view data) {
  return ostrel::BufToHexStr(data.substr(0, std::min(data.size(), kDebugHexMax)), 0, "");
}

}  // namespace

PlgNetTcpClt::PlgNetTcpClt(std::string id)
    : PlgBase(std::move(id)), output_ex_(plgbase::NewInnerEx()) {}

PlgNetTcpClt::~PlgNetTcpClt() {
  // The last reference may go on the client's own thread, where Stop must not wait. A
  // refusal (the executor stopped at exit, or full for a second) leaves the client to the
  // process's end.
  if (auto client = tcpclt_.Exchange(nullptr)) {
    (void)ostrel::BlockingExecutor().Post([client] { client->Stop(); });
  }
}

std::string PlgNetTcpClt::LastDis() const {
  ostrel::MutexLock lock(mu_);
  return last_dis_;
}

void PlgNetTcpClt::SetLastDis(std::string text) {
  ostrel::MutexLock lock(mu_);
  last_dis_ = std::move(text);
}

std::shared_ptr<TcpClt> PlgNetTcpClt::MakeClient() {
  auto client = goutils::dnet::NewTcpClt();
  std::weak_ptr<PlgNetTcpClt> weak = std::static_pointer_cast<PlgNetTcpClt>(shared_from_this());
  client->AfterRecvBuf = [weak](TcpClt&, const ostrel::Bytes& block) {
    if (auto self = weak.lock()) self->OnRecvNtripCltBuffer(block);
  };
  client->RecvMonitor = goutils::utils::NewMonitorSpeedSizeRec();
  client->SendMonitor = goutils::utils::NewMonitorSpeedSizeRec();
  auto& center = goutils::utils::DefaultMonitorCenter();
  center.AddMonitorRec(ostrel::Value(client->RecvMonitor), client->RecvMonitor);
  center.AddMonitorRec(ostrel::Value(client->SendMonitor), client->SendMonitor);
  client->AfterDisconnected = [weak](TcpClt& c) {
    auto self = weak.lock();
    if (!self) return;
    const std::string reason = c.DisReason();
    self->SetLastDis(ostrel::Sprintf("[%s]%s", ostrel::NowString(), reason));
    if (self->debugmode_.load() == 1) {
      GlobalLogger().InfoTypef(self->GetPlugID(), "断线:%s", reason);
    }
  };
  client->ConnectedFail = [weak](TcpClt&, const ostrel::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    self->SetLastDis(ostrel::Sprintf("[%s]连接失败:%s", ostrel::NowString(), ostrel::ErrText(err)));
    if (self->debugmode_.load() == 1) {
      GlobalLogger().InfoTypef(self->GetPlugID(), "连接失败:%s", ostrel::ErrText(err));
    }
  };
  client->AfterConnected = [weak](TcpClt&) {
    auto self = weak.lock();
    if (!self) return;
    self->conn_n_++;
    if (self->debugmode_.load() == 1)
      GlobalLogger().InfoTypef(self->GetPlugID(), "连接服务器成功!");
    goutils::utils::DefaultTimeWheel().AddTaskNextTime(
        ostrel::Value(),
        [weak] {
          auto me = weak.lock();
          if (!me || me->IsRelease()) return;
          std::string text;
          {
            ostrel::MutexLock lock(me->mu_);
            text = me->afterconnected_sendstr_;
          }
          // The write path logs a failure in debug mode; the link recovers by itself.
          if (!text.empty()) (void)me->WriteBlock(ostrel::Bytes::Own(std::move(text)));
        },
        ostrel::Time::Now().Add(ostrel::kSecond));
  };
  return client;
}

ostrel::Error PlgNetTcpClt::ReloadConf(const SuperValue& conf) {
  ostrel::MutexLock conf_lock(conf_mu_);
  output_ex_->ConfigOwnerPlug(shared_from_this());
  auto client = tcpclt_.Load();
  if (!client) {
    client = MakeClient();
    tcpclt_.Store(client);
  }
  debugmode_ = static_cast<std::int8_t>(conf.IntByName("debug-mode", 0));
  send_queue_ = static_cast<std::int8_t>(conf.IntByName("send-queue", 0));
  {
    ostrel::MutexLock lock(mu_);
    afterconnected_sendstr_ = conf.StringByPath("afterconnected.str", "");
  }
  bool changed = false;
  if (std::string addr = conf.StringByName("remoteaddr", ""); !addr.empty()) {
    addr = goutils::utils::ReplacePlaceholder(addr, "$$", "$$");
    if (addr != client->GetRemoteAddr()) {
      client->SetAddress(addr);
      changed = true;
    }
  }
  ostrel::Error result;
  if (!changed) {
    result = goutils::utils::NewUnChangedErr();
  } else if (client->Active()) {
    client->RequestDisconnect("配置改变");
  } else {
    client->Start();
  }
  // An endpoint's declaration never fails the plug-in's configuration.
  (void)output_ex_->ReloadConf(plgbase::ConfMember(conf, "output"));
  std::weak_ptr<PlgNetTcpClt> weak = std::static_pointer_cast<PlgNetTcpClt>(shared_from_this());
  // As above: the input endpoint's declaration is its own affair.
  (void)ReloadInputConf(plgbase::ConfMember(conf, "input"),
                        [weak](const ostrel::Value&, std::string_view, const ostrel::Value&,
                               const ostrel::Value& data, const ostrel::Value&, bool&) {
                          auto self = weak.lock();
                          return !self || self->OnInputSubscribeCallback(data);
                        });
  return result;
}

ostrel::Error PlgNetTcpClt::WriteNow(const ostrel::Bytes& block) {
  auto client = tcpclt_.Load();
  if (!client) return ostrel::NewError("WS连接尚未进行创建");
  auto [n, err] = client->Write(block.span());
  if (debugmode_.load() == 1) {
    if (err) {
      GlobalLogger().InfoTypef(GetPlugID(), "发送数据异常[%d]:%s, err:%s", block.size(),
                               DebugHex(block.view()), ostrel::ErrText(err));
    } else {
      GlobalLogger().InfoTypef(GetPlugID(), "发送数据成功[%d]:%s", block.size(),
                               DebugHex(block.view()));
    }
  }
  return err;
}

ostrel::Error PlgNetTcpClt::WriteBlock(const ostrel::Bytes& block) {
  if (send_queue_.load() != 1) return WriteNow(block);
  std::weak_ptr<PlgNetTcpClt> weak = std::static_pointer_cast<PlgNetTcpClt>(shared_from_this());
  // Keyed by the plug-in, so queued writes keep their order. A refusal (workers stopped or
  // full) drops the block as a failed write would.
  (void)goutils::utils::DefaultWorkersExecutor().Post(
      ostrel::Value(shared_from_this()), [weak, owned = block.Detach()] {
        if (auto self = weak.lock()) (void)self->WriteNow(owned);  // logged there
      });
  return nullptr;
}

ostrel::Error PlgNetTcpClt::SendKVs(std::string_view, std::span<const ostrel::Value> values) {
  if (!tcpclt_.Load()) return ostrel::NewError("WS连接尚未进行创建");
  if (values.size() == 1 && values[0].kind() == ostrel::Kind::Bytes) {
    (void)WriteBlock(values[0].AsBytes());  // handed to the write path: a success for the caller
    return nullptr;
  }
  if (values.size() % 2 != 0) return ostrel::NewError("kv Pairs 长度必须是双数");
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValues(ostrel::Args(values.begin(), values.end()));
  (void)WriteBlock(doc.AsJSONBytesEx(false, true));  // as above
  return nullptr;
}

ostrel::Error PlgNetTcpClt::DispatchData(std::string_view topic, const ostrel::Value&,
                                         const ostrel::Value& data, const ostrel::Value&) {
  return SendKVs(topic, std::span<const ostrel::Value>(&data, 1));
}

bool PlgNetTcpClt::OnInputSubscribeCallback(const ostrel::Value& data) {
  auto client = tcpclt_.Load();
  // Queued without waiting, so a slow peer never holds the publisher; a refusal has
  // disconnected the client already.
  if (client && data.kind() == ostrel::Kind::Bytes) (void)client->PostWrite(data.AsBytes().span());
  return true;
}

void PlgNetTcpClt::OnRecvNtripCltBuffer(const ostrel::Bytes& block) {
  if (output_ex_->ReleaseFlag() != 0) return;
  output_ex_->OutputBufferEx(block, ostrel::Value(), ostrel::Value());
}

void PlgNetTcpClt::ReleaseClient() {
  auto client = tcpclt_.Exchange(nullptr);
  if (!client) return;
  client->Stop();
  auto& center = goutils::utils::DefaultMonitorCenter();
  center.RemoveMonitorRec(ostrel::Value(client->RecvMonitor));
  center.RemoveMonitorRec(ostrel::Value(client->SendMonitor));
}

ostrel::Result<ostrel::Value> PlgNetTcpClt::OnObjectNotify(const ostrel::Value&, int kind,
                                                           const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    ostrel::MutexLock lock(conf_mu_);
    Release();
    output_ex_->Release();
    ReleaseClient();
  }
  return {ostrel::Value(), nullptr};
}

ostrel::Error PlgNetTcpClt::Close() {
  {
    ostrel::MutexLock lock(conf_mu_);
    ReleaseClient();
  }
  return PlgBase::Close();
}

void PlgNetTcpClt::StatusPage(PlgHttpRec& rec) {
  auto client = tcpclt_.Load();
  SuperValue s = myproj::wrapper::NewSVObject();
  s.SetKeyValue("plugid", GetPlugID());
  s.SetKeyValue("uuid", std::string());
  s.SetKeyValue("remote-addr", client ? client->GetRemoteAddr() : std::string());
  s.SetKeyValue("recv-monitor", client ? client->RecvMonitor->Info() : std::string());
  s.SetKeyValue("send-monitor", client ? client->SendMonitor->Info() : std::string());
  s.SetKeyValue("send-queue", static_cast<std::int64_t>(send_queue_.load()));
  {
    ostrel::MutexLock lock(mu_);
    s.SetKeyValue("send-afterconnected-str", afterconnected_sendstr_);
  }
  s.SetKeyValue("conn-n", conn_n_.load());
  s.SetKeyValue("debug-mode", static_cast<std::int64_t>(debugmode_.load()));
  s.SetKeyValue("lastdis", LastDis());
  if (rec.QryAsInt("json", 0) == 1) {
    phu::ResponseAsJSON(rec.RespW, s, true);
  } else {
    phu::JSON2TableRec(rec.RespW, "", s.AsJSONString(false));
  }
}

HookResult PlgNetTcpClt::OnHttpStatus(PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 99:
      StatusPage(rec);
      break;
    case 98:
      rec.ResponseText("");
      break;
    case 1:
      if (rec.QryAsInt("json", 0) == 1) {
        rec.ResponseText("[]");
      } else {
        phu::JSON2Table(rec.RespW, "", "[]");
      }
      break;
    default: {
      ostrel::BytesBuilder b;
      phu::AppendIndexBody(b, "status?type=99", "status");
      phu::AppendIndexBody(b, "status?type=98&n=100&searchval=", "msglist");
      rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a failed reply is the client's loss
    }
  }
  return {};
}

ostrel::Result<ostrel::Value> CreateTcpClientPlugFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgNetTcpClt>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
