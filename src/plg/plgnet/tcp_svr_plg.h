// The raw TCP server plug-in "net.tcpsvr": blocks handed in go to every client, blocks read
// from any client go to the output endpoint with the connection as sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/bytes.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace goutils::dnet {
class TcpServer;
class TcpServerClientConnection;
}  // namespace goutils::dnet

namespace plg::plgnet {

// The sender of blocks read from a client: the connection, as a value peers can hold.
class TcpConnSender final : public ostrel::Object {
 public:
  explicit TcpConnSender(const std::shared_ptr<goutils::dnet::TcpServerClientConnection>& conn)
      : conn_(conn) {}
  // Null once the connection is gone.
  std::shared_ptr<goutils::dnet::TcpServerClientConnection> Conn() const { return conn_.lock(); }

 private:
  std::weak_ptr<goutils::dnet::TcpServerClientConnection> conn_;
};

class PlgNetTCPSvr final : public plgbase::PlgBase,
                           public myproj::wrapper::IReloadConf,
                           public goutils::utils::IObjectNotify,
                           public plgbase::IDispatchData,
                           public IHttpStatus {
 public:
  static constexpr std::int64_t kDefaultSendingMaxCache = 102400;
  static constexpr int kMsgListMax = 1024;

  explicit PlgNetTCPSvr(std::string id);
  ~PlgNetTCPSvr() override;

  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  bool OnInputSubscribeCallback(const ostrel::Value& data);
  HookResult OnHttpStatus(PlgHttpRec& rec) override;
  ostrel::Error Close() override;

  std::shared_ptr<goutils::dnet::TcpServer> Server() const { return tcpsvr_.Load(); }
  std::int8_t MonitorRecvFlag() const { return monitor_recv_flag_.load(); }

 private:
  void OnRecv(goutils::dnet::TcpServerClientConnection& conn, const ostrel::Bytes& block);
  std::shared_ptr<goutils::dnet::TcpServer> MakeServer();
  void StopServer();
  void UnregisterMonitor();
  void StatusPage(PlgHttpRec& rec);
  void ClientList(PlgHttpRec& rec);

  std::atomic<std::int8_t> monitor_recv_flag_{0};
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_input_;
  std::atomic<bool> monitor_registered_{false};
  ostrel::AtomicSnapshot<goutils::dnet::TcpServer> tcpsvr_;
  const std::shared_ptr<plgbase::InnerEx> output_ex_;
  const std::string lastwarn_;
  ostrel::Mutex conf_mu_;  // serialises configuration, release and close
};

ostrel::Result<ostrel::Value> CreatePlgTCPSvrFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
