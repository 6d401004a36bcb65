// Replies of the VRS service: routed by request number to the cell's queue, then published
// to the cell's subscribers in the client's output mode.
#include <optional>
#include <string>
#include <utility>

#include "ostrel/bytes.h"
#include "ostrel/format.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/strings.h"
#include "pkg/sp/zavvrs/vrs_client.h"

namespace pkg::zavvrs {

using ostrel::Value;

namespace {

// Main site unknown or farther than this (in the service's unit) gets a debug text.
constexpr std::uint32_t kDebugFarSiteDis = 60000000;

bool IsDataCode(const Value& v) {
  if (!v.IsInteger()) return false;
  return v.IsSigned() ? v.AsInt() == 0 : v.AsUint() == 0;
}

}  // namespace

bool ZavVrsReqCli::OnRecvVrs(const ostrel::Args& values) {
  if (values.size() < 2 || !IsDataCode(values[0]) || values[1].kind() != ostrel::Kind::Bytes)
    return false;
  const ostrel::Bytes& bytes = values[1].AsBytes();
  std::optional<VrsPack> pack = UnPackAlgBufV1(ostrel::ByteView(bytes.span()));
  if (!pack) return false;
  if (values.size() > 2 && values[2].kind() == ostrel::Kind::String)
    pack->RespChannel = values[2].AsString();
  CellRef cell;
  {
    ostrel::ReaderLock lock(lk_);
    auto it = lstCellVrsID_.find(pack->RequestVrsID);
    if (it == lstCellVrsID_.end()) return false;
    cell = it->second;
  }
  auto task = cell->Task();
  if (!task) return false;
  // The decoded record owns its bytes; the whole frame is kept only for the debug text, and
  // copied when the connection merely lends it.
  const bool keep_raw = debugFlag_ == 1 && (exinfo_ == 3 || exinfo_ == 4);
  ostrel::Bytes raw = keep_raw ? bytes.Detach() : ostrel::Bytes();
  std::weak_ptr<ZavVrsReqCli> weak = weak_from_this();
  const ostrel::Error err =
      task->Post([weak, cell, p = std::move(*pack), raw = std::move(raw)]() mutable {
        if (auto self = weak.lock()) self->ProcessBuf(*cell, p, raw);
      });
  // A stopped queue belongs to a cell that was just dropped: nothing to tell.
  if (err && !task->IsTerminated()) SetDebugMsg(ostrel::ErrText(err));
  return false;
}

void ZavVrsReqCli::PublishData(const VrsPack& pack, ostrel::Bytes bytes) {
  ex_.Pub(std::to_string(pack.RequestVrsID), 0,
          {Value(static_cast<int>(sp::sputils::kEvtData)), Value(std::move(bytes)),
           Value(pack.RespChannel)});
}

bool ZavVrsReqCli::PublishInfoPacket(const VrsPack& pack, const std::string& info) {
  auto packet = MakeVrsInfoPacket(info, ostrel::ByteView(pack.RtcmBuf));
  if (!packet) {
    // One length byte cannot say more than 255; a wrapped length would corrupt the stream.
    SetDebugMsg(ostrel::Sprintf("info长度%d超过255, 丢弃:%s", info.size(), info));
    return false;
  }
  PublishData(pack, ostrel::Bytes::Own(std::move(*packet)));
  return true;
}

void ZavVrsReqCli::ProcessBuf(ZavVrsCell& cell, const VrsPack& pack, const ostrel::Bytes& raw) {
  switch (exinfo_) {
    case 2:
      ex_.Pub(std::to_string(pack.RequestVrsID), 0,
              {Value(static_cast<int>(sp::sputils::kEvtVrsReply)),
               Value(std::make_shared<VrsPackObject>(pack)), Value(pack.RespChannel)});
      return;
    case 3:
    case 4: {
      std::string info = VrsInfoText(pack);
      cell.SetRecvInfo(info);
      if (debugFlag_ == 1 && (pack.MainSiteID.empty() || pack.MainSiteDis > kDebugFarSiteDis))
        SetDebugMsg(ostrel::Sprintf("%s:raw:%s", info, ostrel::BufToHexStr(raw.view(), 0, "")));
      if (exinfo_ == 3 || pack.Flag == 1) {
        (void)PublishInfoPacket(pack, info);  // an info too long is noted, then dropped
        return;
      }
      // The service refused the position: release it and hold the cell back for a while.
      (void)PostCell(cell, PostKind::kBlockRelease);
      cell.Block(opts_.clock->Now().Add(opts_.block));
      return;
    }
    case 1:
      PublishData(pack, ostrel::Bytes::Copy(ostrel::ByteView(pack.RtcmBuf).span()));
      PublishData(pack, ostrel::Bytes::Own(MakeVrsMsg10Frame(pack)));
      return;
    default:
      PublishData(pack, ostrel::Bytes::Copy(ostrel::ByteView(pack.RtcmBuf).span()));
      return;
  }
}

}  // namespace pkg::zavvrs
