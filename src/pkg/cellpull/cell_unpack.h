// PlgCellUnPack, "plgs.zavvrs.cellunpack": takes the per-cell packets of the VRS request
// client apart, publishes each near main site's stream on its site id behind a message 10
// carrying the info text, and keeps a record per main site for the status list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/bytes.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "pkg/cellpull/cell_messages.h"
#include "pkg/cellpull/cell_unpack_stations.h"
#include "plg/plgbase/plg_base.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils
namespace ostrel::gotask::chantask {
class ChanTask;
}  // namespace ostrel::gotask::chantask
namespace sp::sputils {
class SpBaseSub;
class SpBasePub;
}  // namespace sp::sputils

namespace pkg::cellpull {

class PlgCellUnPack final : public plg::plgbase::PlgBase,
                            public myproj::wrapper::IReloadConf,
                            public plg::plgbase::IStatusRequest {
 public:
  // Arrival times and the placing of epochs read `clock`.
  explicit PlgCellUnPack(std::string id, ostrel::Clock& clock = ostrel::SystemClock());
  ~PlgCellUnPack() override;

  // `msgshowlvl`, `subconf`, `pubconf` and `monitorFlag`; takes the processing task named by
  // the plug-in id once. Always succeeds; a null configuration changes nothing.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Closes the subscribing, then the publishing half, then the base; gives the task back
  // once what it holds has run. The station records stay.
  ostrel::Error Close() override;
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;

  // One packet, processed on the calling thread (the task runs it for every received one).
  void ProcessPacket(const ostrel::Bytes& buf);

  std::string LastPubMsg() const;
  // Packets dropped as malformed: shorter than their length byte, or an RTCM part that is
  // not whole frames with matching checksums.
  std::int64_t BadPackets() const { return badN_.load(); }
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> RecvMonitor() const { return recvM_; }
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> PubMonitor() const { return pubM_; }

 private:
  // The subscribing half's callback: counts received bytes (code 0) and queues them.
  bool Receive(const ostrel::Args& values);
  void SetLastPubMsg(std::string text);
  ostrel::Value StationList(const myproj::wrapper::SuperValue& request) const;
  ostrel::Value Status99() const;

  ostrel::Clock& clock_;
  LeveledMessages msg_pages_;
  CellStationTable stations_;
  std::atomic<std::int8_t> monitorFlag_{1};
  std::atomic<std::int64_t> badN_{0};
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recvM_;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> pubM_;
  // Made at construction; the configuring thread and Close use them, the task only pub_.
  const std::unique_ptr<sp::sputils::SpBaseSub> sub_;
  const std::unique_ptr<sp::sputils::SpBasePub> pub_;
  // Read by the receiving threads without a lock; set once by the first configuration.
  ostrel::AtomicSnapshot<ostrel::gotask::chantask::ChanTask> task_;
  ostrel::Mutex conf_mu_;  // one configuration or close at a time
  std::string taskName_ PEX_GUARDED_BY(conf_mu_);
  mutable ostrel::Mutex msg_mu_;
  std::string lastPubMsg_ PEX_GUARDED_BY(msg_mu_);
};

ostrel::Result<ostrel::Value> CreateVrsCellUnPackPlgFunc(const ostrel::Args& args);

}  // namespace pkg::cellpull
