// ZavVrsReqCli: the shared stream connection "sp.zavvrs". Each position topic subscribed on
// it becomes a cell whose VRS request goes out through the client's own publishing half and
// is repeated every 10 s; replies come in through its subscribing half and reach the cell's
// subscribers under the cell's request number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/clock.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/string_hash.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "ostrel/wait_group.h"
#include "pkg/sp/zavvrs/vrs_cell.h"
#include "pkg/sp/zavvrs/vrs_pack.h"
#include "sp/sputils/conn_contract.h"
#include "sp/sputils/subchannel.h"

namespace goutils::utils {
class TimeWheel;
}
namespace sp::sputils {
class SpBasePub;
class SpBaseSub;
}  // namespace sp::sputils

namespace pkg::zavvrs {

// A decoded reply as output mode 2 publishes it.
struct VrsPackObject final : ostrel::Object {
  explicit VrsPackObject(VrsPack p) : Pack(std::move(p)) {}
  VrsPack Pack;
};

// Clocks, periods and executors; tests and benchmarks replace them.
struct ZavVrsOptions {
  // Dates posts, blocks and the request bodies' GPS time.
  ostrel::Clock* clock = &ostrel::SystemClock();
  // Runs the repeat pass; null: the default wheel.
  goutils::utils::TimeWheel* wheel = nullptr;
  // Where the first request and the release of a cell are sent from; null: the blocking
  // executor.
  ostrel::Executor* poster = nullptr;
  ostrel::Duration repeat = 10 * ostrel::kSecond;
  ostrel::Duration block = 30 * ostrel::kSecond;
};

class ZavVrsReqCli final : public ostrel::Object,
                           public ostrel::subpub::ISubA,
                           public ostrel::CheckEngineStarter,
                           public ostrel::Closer,
                           public ostrel::StatuGetter,
                           public sp::sputils::ArgsConverter,
                           public std::enable_shared_from_this<ZavVrsReqCli> {
 public:
  // Settings from the sharing key; nothing is opened until CheckStart.
  explicit ZavVrsReqCli(std::string_view key, ZavVrsOptions opts = {});
  ~ZavVrsReqCli() override;
  ZavVrsReqCli(const ZavVrsReqCli&) = delete;
  ZavVrsReqCli& operator=(const ZavVrsReqCli&) = delete;

  // Opens the reply and request halves once, reports [5] or [4, error text] on
  // "evt/notify" and schedules the repeat pass; a failed start is not tried again.
  ostrel::Error CheckStart() override;
  // Ends the repeat pass, waits for the posts under way and closes both halves; the cells
  // stay.
  ostrel::Error Close() override;
  // Blocks until a client whose start succeeded has been closed.
  void WaitDone();

  // An "evt/" topic is subscribed as it is; any other topic is a position (latitude,
  // longitude, height): its first session makes the cell and sends its request.
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  // The last session of a position sends the release and drops the cell; false for a
  // position without cell.
  bool Unsub(std::string_view id, std::string_view topic) override;
  // The cell line for the topic of a cell, else "c:%d,%s,%s" (",%s" debug text with debug 1).
  std::string GetStatus(const ostrel::Args& args) override;
  // Publications get no extra argument.
  ostrel::Value ConvertArgs(int kind, const ostrel::StrMap& conf) override;

  // The re-post pass: every cell whose period is up is requested again; one that the
  // previous pass requested less than the period (less a tick) ago goes once it is that old.
  void PostRequests();
  // The reply half's callback: whole reply frames [0, bytes, source].
  bool OnRecvVrs(const ostrel::Args& values);

  std::uint32_t StartVrsID() const { return startvrsid_; }
  // The last start message.
  std::string StatusTextOfStart() const;
  std::size_t CellCount() const;

 private:
  using CellRef = std::shared_ptr<ZavVrsCell>;

  // Sends the cell's request or release when its rules allow; whether it went out. `pass`
  // numbers the repeat pass that asks (0: none); `due` as ZavVrsCell::TakePost sets it.
  bool PostCell(ZavVrsCell& cell, PostKind kind, std::uint64_t pass = 0,
                ostrel::Time* due = nullptr);
  // Requests the cells for repeat pass `pass`; those held back that the pass owes a repeat
  // are taken up again by a run on the wheel once the last of them is due.
  void PostPass(const std::vector<CellRef>& cells, std::uint64_t pass);
  // Runs PostCell away from the caller; a release the executor refuses is sent here.
  void PostCellAsync(const CellRef& cell, PostKind kind);
  void ProcessBuf(ZavVrsCell& cell, const VrsPack& pack, const ostrel::Bytes& raw);
  // Publishes [0, bytes, source] on the cell's request number.
  void PublishData(const VrsPack& pack, ostrel::Bytes bytes);
  // The mode 3 packet; false (and the reason kept) when the info text is too long for it.
  bool PublishInfoPacket(const VrsPack& pack, const std::string& info);
  void SetDebugMsg(std::string text);
  void SetStatusText(std::string text);
  goutils::utils::TimeWheel& Wheel() const;

  const ZavVrsOptions opts_;
  ostrel::Executor& poster_;
  // The least time between two requests of a cell.
  const ostrel::Duration min_gap_;
  // The id of the repeat pass and of its late runs on the wheel.
  const ostrel::Value wheelId_;
  std::atomic<std::uint64_t> passes_{0};
  std::uint32_t startvrsid_ = 0;
  std::atomic<std::uint32_t> startRequestVrsId_{0};
  std::int8_t exinfo_ = 0;
  std::int8_t debugFlag_ = 0;
  ostrel::StrMap subConf_;
  ostrel::StrMap pubConf_;

  mutable ostrel::SharedMutex lk_;
  std::unordered_map<std::uint32_t, CellRef> lstCellVrsID_ PEX_GUARDED_BY(lk_);
  ostrel::StringMap<CellRef> lstCellChannelID_ PEX_GUARDED_BY(lk_);

  ostrel::Mutex startlk_;
  bool startedflag_ PEX_GUARDED_BY(startlk_) = false;
  bool raised_ PEX_GUARDED_BY(startlk_) = false;
  std::uint32_t wheelHandle_ PEX_GUARDED_BY(startlk_) = 0;
  ostrel::WaitGroup closewg_;
  // Posts handed to the executor and not yet done.
  ostrel::WaitGroup posts_wg_;

  sp::sputils::Subchannel ex_;
  const std::unique_ptr<sp::sputils::SpBaseSub> sub_;
  const std::unique_ptr<sp::sputils::SpBasePub> pub_;

  mutable ostrel::Mutex text_mu_;
  std::string statusText_ PEX_GUARDED_BY(text_mu_);
  std::string debugMsg_ PEX_GUARDED_BY(text_mu_);
};

}  // namespace pkg::zavvrs
