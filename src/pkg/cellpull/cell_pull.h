// PlgCellPull, "plgs.zavvrs.cellpull": relays the data its subscribing connection receives
// to its publishing connection, unchanged (a cell's VRS stream up to a caster, a caster's
// stream out to TCP rovers).
#pragma once

#include <memory>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/mutex.h"
#include "pkg/cellpull/cell_messages.h"
#include "plg/plgbase/plg_base.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils
namespace sp::sputils {
class SpBaseSub;
class SpBasePub;
}  // namespace sp::sputils

namespace pkg::cellpull {

class PlgCellPull final : public plg::plgbase::PlgBase,
                          public myproj::wrapper::IReloadConf,
                          public plg::plgbase::IStatusRequest {
 public:
  explicit PlgCellPull(std::string id);
  ~PlgCellPull() override;

  // `msgshowlvl`, `subconf` (relayed) and `pubconf`; connection errors show in the halves'
  // status, so it always succeeds. A null configuration changes nothing.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Closes the subscribing, then the publishing half, then the base.
  ostrel::Error Close() override;
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;

  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> RecvMonitor() const { return recvM_; }

 private:
  // The subscribing half's callback: received bytes (code 0) go to the publishing half.
  bool Relay(const ostrel::Args& values);

  LeveledMessages msg_pages_;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recvM_;
  // Made at construction; the configuring thread and Close use them, the relay only pub_.
  const std::unique_ptr<sp::sputils::SpBaseSub> sub_;
  const std::unique_ptr<sp::sputils::SpBasePub> pub_;
  ostrel::Mutex conf_mu_;  // one configuration or close at a time
};

ostrel::Result<ostrel::Value> CreateVrsCellPullPlgFunc(const ostrel::Args& args);

}  // namespace pkg::cellpull
