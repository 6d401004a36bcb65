// PlgSubPubNode ("plgs.subpubnode"): relays every data block its subscriber half receives
// to its publisher half, counts both sides and records the halves' connection events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/sub_pub_node_half.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils

namespace plg::plgbase {

class PlgSubPubNode final : public PlgBase,
                            public myproj::wrapper::IReloadConf,
                            public IStatusRequest {
 public:
  // The halves and monitors exist from creation; the first configuration makes the message
  // list, opens the halves and enters the monitors in the monitor centre.
  explicit PlgSubPubNode(std::string id);
  ~PlgSubPubNode() override;

  // Never fails; a half that cannot open shows it in its step.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Closes the open halves, the base, the patrol entry and the monitors' registration.
  ostrel::Error Close() override;
  // 1: an empty array; 97: sets and answers the display level; 98: the message list;
  // 99: the status document; anything else: the page of links.
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;

  // The callbacks of the two halves' connections (code tables); they return what the
  // connection's router counts.
  bool OnSubEvent(const ostrel::Args& args);
  bool OnPubEvent(const ostrel::Args& args);

  std::string LastMsg() const;
  const BasePubNode& PubNode() const { return pub_node_; }
  const BaseSubNode& SubNode() const { return sub_node_; }
  const goutils::utils::MonitorSpeedSizeRec& RecvMonitor() const { return *recv_monitor_; }
  const goutils::utils::MonitorSpeedSizeRec& SendMonitor() const { return *send_monitor_; }

 private:
  // Stores "[<local time>]<text>" as the last message.
  void SetLastMsg(std::string_view text);
  bool Relay(const ostrel::Value& data);
  ostrel::Value StatusDoc();

  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv_monitor_;
  BaseSubNode sub_node_;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send_monitor_;
  BasePubNode pub_node_;
  mutable ostrel::Mutex mu_;
  std::string last_msg_ PEX_GUARDED_BY(mu_);
  bool monitors_added_ PEX_GUARDED_BY(mu_) = false;
};

ostrel::Result<ostrel::Value> CreatePlgSubPubNodeFunc(const ostrel::Args& args);

// Registers "plgs.subpubnode" with the factory, once.
void RegisterSubPubNode();

}  // namespace plg::plgbase
