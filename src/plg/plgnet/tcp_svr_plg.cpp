// The raw TCP server plug-in: configuration, the receive path, data handed in and release;
// its status pages are in tcp_svr_pages.cpp.
#include "plg/plgnet/tcp_svr_plg.h"

#include <algorithm>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/dnet/tcp_server.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/executor.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace plg::plgnet {

using goutils::dnet::TcpServer;
using goutils::dnet::TcpServerClientConnection;
using myproj::wrapper::SuperValue;

namespace {

std::int64_t SendingMaxCache(std::int64_t v) {
  return (v <= 1024 || v > 10485760) ? 10240 : v;
}

}  // namespace

PlgNetTCPSvr::PlgNetTCPSvr(std::string id)
    : PlgBase(std::move(id)),
      monitor_input_(goutils::utils::NewMonitorSpeedSizeRec()),
      output_ex_(plgbase::NewInnerEx()) {
  // The list lives as long as the plug-in; messages below level 2 stay out until configured.
  Messages().Ensure();
  MsgList()->ConfigMaxSize(kMsgListMax);
  Messages().SetShowLvl(2);
}

PlgNetTCPSvr::~PlgNetTCPSvr() {
  // The last reference may go on a connection's receive thread, where Stop must not wait.
  // A refusal (the executor stopped at exit, or full for a second) leaves the server to the
  // process's end.
  if (auto server = tcpsvr_.Exchange(nullptr)) {
    (void)ostrel::BlockingExecutor().Post([server] {
      server->DisconnectAll();
      server->Stop();
    });
  }
  UnregisterMonitor();
}

void PlgNetTCPSvr::UnregisterMonitor() {
  if (monitor_registered_.exchange(false)) {
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(monitor_input_));
  }
}

std::shared_ptr<TcpServer> PlgNetTCPSvr::MakeServer() {
  auto server = goutils::dnet::NewTcpServerEx(GetPlugID());
  std::weak_ptr<PlgNetTCPSvr> weak = std::static_pointer_cast<PlgNetTCPSvr>(shared_from_this());
  // A client leaving is listed whatever the display level, and logged at INFO with it.
  server->OnDisEvent = [weak](TcpServerClientConnection& conn) {
    if (auto self = weak.lock()) {
      self->LogInfoMessage("[%s][%s]:%s", ostrel::NowString(), conn.GetRemoteAddr(),
                           conn.GetDisReason());
    }
  };
  server->OnListenSucc = [weak](TcpServer& s) {
    if (auto self = weak.lock()) self->LogInfoMessage(2, "[%s]侦听成功", s.GetAddr());
  };
  server->OnErr = [weak](TcpServer& s, const ostrel::Error& err) {
    if (auto self = weak.lock()) {
      self->LogInfoMessage(2, "[%s]侦听或接入异常:%s", s.GetAddr(), ostrel::ErrText(err));
    }
  };
  server->OnConnEvent = [](TcpServerClientConnection& conn) {
    conn.SetTag(ostrel::Value(std::make_shared<TcpConnSender>(conn.shared_from_this())));
  };
  server->OnRecvBufEvent = [weak](TcpServerClientConnection& conn, const ostrel::Bytes& block) {
    if (auto self = weak.lock()) self->OnRecv(conn, block);
  };
  server->UseQueueSend = true;
  return server;
}

void PlgNetTCPSvr::OnRecv(TcpServerClientConnection& conn, const ostrel::Bytes& block) {
  switch (monitor_recv_flag_.load()) {
    case 1:
      MsgList()->LogMsg("[%s][%s]:%s", ostrel::NowString(), conn.GetRemoteAddr(), block.view());
      break;
    case 2:
      // A block is one read of at most the server's receive size (1024 bytes): shown whole.
      MsgList()->LogMsg("[%s][%s]:%s", ostrel::NowString(), conn.GetRemoteAddr(),
                        ostrel::BufToHexStr(block.view(), 0, ""));
      break;
    default:
      break;
  }
  if (output_ex_->ReleaseFlag() != 0) return;
  output_ex_->OutputBufferEx(block, conn.GetTag(), ostrel::Value());
}

ostrel::Error PlgNetTCPSvr::ReloadConf(const SuperValue& conf) {
  ostrel::MutexLock lock(conf_mu_);
  output_ex_->ConfigOwnerPlug(shared_from_this());
  Messages().SetShowLvl(static_cast<std::int8_t>(conf.IntByName("msgshowlvl", MsgShowLvl())));
  if (!monitor_registered_.exchange(true)) {
    goutils::utils::DefaultMonitorCenter().AddMonitorRec(ostrel::Value(monitor_input_),
                                                         monitor_input_);
  }
  auto server = tcpsvr_.Load();
  if (!server) {
    server = MakeServer();
    tcpsvr_.Store(server);
  }
  // Written only on change: the connections read it while they run.
  if (const std::int64_t flag = conf.IntByName("monitor-flag", 1); server->MonitorFlag != flag) {
    server->MonitorFlag = flag;
  }
  server->ConfigMaxSendingQueueSize(
      SendingMaxCache(conf.IntByName("sending-max-cache", kDefaultSendingMaxCache)));
  monitor_recv_flag_ = static_cast<std::int8_t>(conf.IntByName("monitor-recv-flag", 0));
  conf.CheckIntFunc("maxonline",
                    [&](std::int64_t n) { server->SetMaxOnline(static_cast<std::uint32_t>(n)); });
  conf.CheckIntFunc("timeout-secs", [&](std::int64_t n) { server->ConfigKickTimeOut(n); });
  server->SetMaxConnsPerAddr(conf.IntByName("max-conn-per-addr", 0));
  const std::string addr = conf.StringByName("addr", "");
  if (!addr.empty()) {
    server->SetAddress(addr);
    if (!server->GetActive()) server->Start();
  }
  // An endpoint's declaration never fails the plug-in's configuration.
  (void)output_ex_->ReloadConf(plgbase::ConfMember(conf, "output"));
  auto status_conf = plgbase::ConfMember(conf, "status-o");
  if (!status_conf) status_conf = plgbase::ConfMember(conf, "status_o");
  std::weak_ptr<PlgNetTCPSvr> weak = std::static_pointer_cast<PlgNetTCPSvr>(shared_from_this());
  // As above: the status endpoint's declaration is its own affair.
  (void)ReloadStatusOConf(
      status_conf, plgbase::IntervalHooks{.tick =
                                              [weak] {
                                                auto self = weak.lock();
                                                if (!self) return;
                                                auto out = self->StatusOutputEx();
                                                if (!out) return;
                                                auto s = self->tcpsvr_.Load();
                                                const std::int64_t online =
                                                    s ? s->GetOnlineCnt() : 0;
                                                out->SendStatusFunc([&](SuperValue& doc) {
                                                  doc.SetKeyValue("plugid", self->GetPlugID());
                                                  doc.SetKeyValue("online", online);
                                                });
                                              },
                                          .start = nullptr,
                                          .stop = nullptr});
  // As above: the input endpoint's declaration is its own affair.
  (void)ReloadInputConf(plgbase::ConfMember(conf, "input"),
                        [weak](const ostrel::Value&, std::string_view, const ostrel::Value&,
                               const ostrel::Value& data, const ostrel::Value&, bool&) {
                          auto self = weak.lock();
                          return !self || self->OnInputSubscribeCallback(data);
                        });
  return nullptr;
}

ostrel::Error PlgNetTCPSvr::DispatchData(std::string_view, const ostrel::Value&,
                                         const ostrel::Value& data, const ostrel::Value&) {
  if (IsRelease() || data.kind() != ostrel::Kind::Bytes) return nullptr;
  auto server = tcpsvr_.Load();
  if (!server) return nullptr;
  const ostrel::Bytes& block = data.AsBytes();
  monitor_input_->Delta(static_cast<std::int64_t>(block.size()));
  server->Send2All(block.span());
  return nullptr;
}

bool PlgNetTCPSvr::OnInputSubscribeCallback(const ostrel::Value& data) {
  (void)DispatchData({}, ostrel::Value(), data, ostrel::Value());  // always succeeds
  return true;
}

void PlgNetTCPSvr::StopServer() {
  if (auto server = tcpsvr_.Exchange(nullptr)) {
    server->DisconnectAll();
    server->Stop();
  }
}

ostrel::Result<ostrel::Value> PlgNetTCPSvr::OnObjectNotify(const ostrel::Value&, int kind,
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
    StopServer();
    // The host calls either this or Close; the counter must not outlive the plug-in.
    UnregisterMonitor();
  }
  return {ostrel::Value(), nullptr};
}

ostrel::Error PlgNetTCPSvr::Close() {
  {
    ostrel::MutexLock lock(conf_mu_);
    StopServer();
  }
  (void)PlgBase::Close();  // the plug-in's close succeeds whatever its base reports
  UnregisterMonitor();
  return nullptr;
}

ostrel::Result<ostrel::Value> CreatePlgTCPSvrFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgNetTCPSvr>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
