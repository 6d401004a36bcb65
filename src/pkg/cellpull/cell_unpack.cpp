// The cell unpack plug-in: configuring its halves and task, queueing received packets,
// processing them one at a time, and its status pages.
#include "pkg/cellpull/cell_unpack.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gnss/gps_time.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/format.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "pkg/cellpull/cell_unpack_packet.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"

namespace pkg::cellpull {

using myproj::wrapper::SuperValue;
using ostrel::Value;
using ostrel::gotask::chantask::DefaultChanTaskHub;

namespace {

constexpr int kTaskQueue = 128;

// Local time of a record; the zero time as it is.
std::string RecordTime(const ostrel::Time& t) {
  return ostrel::DateTimeString(t.IsZero() ? t : t.Local());
}

bool IsZeroCode(const Value& v) {
  if (!v.IsInteger()) return false;
  return v.IsSigned() ? v.AsInt() == 0 : v.AsUint() == 0;
}

}  // namespace

PlgCellUnPack::PlgCellUnPack(std::string id, ostrel::Clock& clock)
    : PlgBase(id),
      clock_(clock),
      recvM_(goutils::utils::NewMonitorSpeedSizeRec()),
      pubM_(goutils::utils::NewMonitorSpeedSizeRec()),
      sub_(std::make_unique<sp::sputils::SpBaseSub>(id)),
      pub_(std::make_unique<sp::sputils::SpBasePub>(id)) {
  recvM_->Id = id;
  pubM_->Id = id;
  Messages().SetShowLvl(kDefaultShowLvl);
}

PlgCellUnPack::~PlgCellUnPack() = default;

ostrel::Error PlgCellUnPack::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  ostrel::MutexLock lock(conf_mu_);
  msg_pages_.Configure(*this, conf);
  if (!task_.Load()) {
    taskName_ = GetPlugID();
    task_.Store(DefaultChanTaskHub().CheckGetChanTask(taskName_, kTaskQueue).first);
  }
  goutils::utils::DefaultMonitorCenter().AddMonitorRec(Value(recvM_), recvM_);
  goutils::utils::DefaultMonitorCenter().AddMonitorRec(Value(pubM_), pubM_);
  // The publishing half first, so it is ready before data can arrive.
  plg::plgbase::SVRef pubconf = plg::plgbase::ConfMember(conf, "pubconf");
  (void)pub_->ReloadConf(  // connection errors stay in the halves' status texts
      pubconf.get(), [](std::string_view, std::string_view, const ostrel::Args&) { return true; });
  std::weak_ptr<PlgBase> weak = weak_from_this();
  auto receive = [weak](std::string_view, std::string_view, const ostrel::Args& values) {
    auto self = std::static_pointer_cast<PlgCellUnPack>(weak.lock());
    return !self || self->Receive(values);
  };
  plg::plgbase::SVRef subconf = plg::plgbase::ConfMember(conf, "subconf");
  (void)sub_->ReloadConf(subconf.get(), receive);  // as the publishing half
  monitorFlag_ = conf.Int8ByName("monitorFlag", 1);
  return nullptr;
}

bool PlgCellUnPack::Receive(const ostrel::Args& values) {
  if (values.size() < 2 || !IsZeroCode(values[0]) || values[1].kind() != ostrel::Kind::Bytes) {
    return true;
  }
  const ostrel::Bytes& buf = values[1].AsBytes();
  recvM_->DeltaBuf(buf);
  const auto task = task_.Load();
  if (!task) return true;
  std::weak_ptr<PlgBase> weak = weak_from_this();
  // A lent read buffer is reused once this returns: the queue keeps its own copy. A full
  // queue for 1 s loses the packet and counts the failure in the task.
  (void)task->PushTask(
      [weak](const ostrel::Args& args) {
        if (auto self = std::static_pointer_cast<PlgCellUnPack>(weak.lock())) {
          self->ProcessPacket(args[0].AsBytes());
        }
      },
      {Value(buf.Detach())});
  return true;
}

void PlgCellUnPack::ProcessPacket(const ostrel::Bytes& buf) {
  const CellPacketSplit split = SplitCellPacket(buf);
  if (split.fault == CellPacketFault::kEmpty) return;
  if (split.fault != CellPacketFault::kNone) {
    badN_.fetch_add(1, std::memory_order_relaxed);
    SetLastPubMsg(ostrel::Sprintf("[%s]非法的数据包:%s", ostrel::NowString(),
                                  ostrel::BufToHexStr(buf.view(), 0, "")));
    return;
  }
  const CellPacket& packet = split.packet;
  CellInfo info = DecodeCellInfo(packet.info);
  if (info.s1.empty()) {
    SetLastPubMsg(ostrel::Sprintf("[%s]无staid:%s", ostrel::NowString(),
                                  ostrel::BufToHexStr(buf.view(), 0, "")));
    return;
  }
  if (monitorFlag_.load() != 0) {
    stations_.Update(info.s1, info.form.Encode("=", "&"), ScanCellFrames(packet.rtcm),
                     clock_.Now());
  }
  if (!info.Publishable()) return;
  const ostrel::Bytes out = MakeCellOutput(packet.info, packet.rtcm);
  if (pub_->Pub(info.s1, 0, {Value(out)}) == -1) {
    SetLastPubMsg(ostrel::Sprintf("[%s][%s]推送失败", ostrel::NowString(), info.s1));
    return;
  }
  pubM_->DeltaBuf(out);
  SetLastPubMsg(ostrel::Sprintf("[%s][%s]推送成功", ostrel::NowString(), info.s1));
}

void PlgCellUnPack::SetLastPubMsg(std::string text) {
  ostrel::MutexLock lock(msg_mu_);
  lastPubMsg_ = std::move(text);
}

std::string PlgCellUnPack::LastPubMsg() const {
  ostrel::MutexLock lock(msg_mu_);
  return lastPubMsg_;
}

ostrel::Error PlgCellUnPack::Close() {
  std::shared_ptr<ostrel::gotask::chantask::ChanTask> task;
  std::string name;
  {
    ostrel::MutexLock lock(conf_mu_);
    (void)sub_->Close();  // closing a half always succeeds
    (void)pub_->Close();
    task = task_.Exchange(nullptr);
    name = taskName_;
  }
  (void)PlgBase::Close();  // always succeeds
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(Value(recvM_));
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(Value(pubM_));
  // Waits for the queued packets, which find the publishing half closed.
  if (task) (void)DefaultChanTaskHub().ReleaseChanTask(name);
  Messages().Drop();
  return nullptr;
}

Value PlgCellUnPack::StationList(const SuperValue& request) const {
  const auto rows =
      stations_.List(request.AsString("searchval", ""),
                     CellStationOrderOf(request.AsInt64("sortflag", 0)), request.AsInt64("n", 100));
  SuperValue list = myproj::wrapper::NewSVArray();
  std::int64_t sn = 0;
  for (const auto& st : rows) {
    SuperValue row = list.AppendObject();
    row.SetKeyValue("sn", ++sn);
    row.SetKeyValue("id", st->id);
    row.SetKeyValue("recvT", RecordTime(st->recvT));
    row.SetKeyValue("rtcmT", RecordTime(st->rtcmT));
    row.SetKeyValue("rtcmDelays",
                    ostrel::Sprintf("%.1f(s)", goutils::gnss::RTKGPSDelaySecs(st->rtcmT)));
    row.SetKeyValue("blh1005", ostrel::Sprintf("%.6f,%.6f,%.2f", st->blh1005[0], st->blh1005[1],
                                               st->blh1005[2]));
    row.SetKeyValue("xyz1005", ostrel::Sprintf("%.4f,%.4f,%.4f", st->xyz1005[0], st->xyz1005[1],
                                               st->xyz1005[2]));
    row.SetKeyValue("last", st->data);
  }
  return Value(std::make_shared<SuperValue>(std::move(list)));
}

Value PlgCellUnPack::Status99() const {
  auto status = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
  status->SetKeyValue("msgShowLvl", static_cast<std::int64_t>(MsgShowLvl()));
  status->SetKeyValue("recvM", recvM_->Info());
  status->SetKeyValue("sub", sub_->StatusText());
  status->SetKeyValue("pubM", pubM_->Info());
  status->SetKeyValue("pub", pub_->StatusText());
  const auto task = task_.Load();
  status->SetKeyValue("task", task ? task->StatusString() : std::string());
  status->SetKeyValue("pubmsg", LastPubMsg());
  status->SetKeyValue("badpack", badN_.load());
  status->SetKeyValue("monitorFlag", static_cast<std::int64_t>(monitorFlag_.load()));
  status->SetKeyValue("now", ostrel::NowString());
  return Value(status);
}

Value PlgCellUnPack::DoStatusRequestRequest(const ostrel::Args& args) {
  return LeveledMessages::StatusPage(
      *this, args, [this] { return Status99(); },
      [this](const SuperValue& request) { return StationList(request); },
      "status?type=1&n=100&searchval=&sortflag=1");
}

ostrel::Result<Value> CreateVrsCellUnPackPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<PlgCellUnPack>(plg::plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace pkg::cellpull
