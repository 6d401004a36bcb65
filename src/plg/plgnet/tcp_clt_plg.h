// The raw TCP client plug-in "net.tcpclt.raw": one self-reconnecting connection; blocks and
// key/value messages handed in are written to it, blocks read go to the output endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/bytes.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace goutils::dnet {
class TcpClt;
}  // namespace goutils::dnet

namespace plg::plgnet {

class PlgNetTcpClt final : public plgbase::PlgBase,
                           public myproj::wrapper::IReloadConf,
                           public goutils::utils::IObjectNotify,
                           public plgbase::IDispatchData,
                           public plgbase::ISendKVs,
                           public IHttpStatus {
 public:
  explicit PlgNetTcpClt(std::string id);
  ~PlgNetTcpClt() override;

  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  // Succeeds, or UnChangedErr when the address stayed the same.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Error SendKVs(std::string_view topic, std::span<const ostrel::Value> values) override;
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  bool OnInputSubscribeCallback(const ostrel::Value& data);
  void OnRecvNtripCltBuffer(const ostrel::Bytes& block);
  HookResult OnHttpStatus(PlgHttpRec& rec) override;
  ostrel::Error Close() override;

  std::shared_ptr<goutils::dnet::TcpClt> Client() const { return tcpclt_.Load(); }
  std::int64_t ConnN() const { return conn_n_.load(); }
  std::string LastDis() const;

 private:
  std::shared_ptr<goutils::dnet::TcpClt> MakeClient();
  // The write path of one block.
  ostrel::Error WriteBlock(const ostrel::Bytes& block);
  ostrel::Error WriteNow(const ostrel::Bytes& block);
  void SetLastDis(std::string text);
  void StatusPage(PlgHttpRec& rec);
  void ReleaseClient();

  ostrel::AtomicSnapshot<goutils::dnet::TcpClt> tcpclt_;
  std::atomic<std::int8_t> send_queue_{0};
  std::atomic<std::int8_t> debugmode_{0};
  std::atomic<std::int64_t> conn_n_{0};
  const std::shared_ptr<plgbase::InnerEx> output_ex_;
  mutable ostrel::Mutex mu_;
  std::string last_dis_ PEX_GUARDED_BY(mu_);
  std::string afterconnected_sendstr_ PEX_GUARDED_BY(mu_);
  ostrel::Mutex conf_mu_;  // serialises configuration, release and close
};

ostrel::Result<ostrel::Value> CreateTcpClientPlugFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
