// Taking the cell packets apart and building the buffer published for them.
#include "pkg/cellpull/cell_unpack_packet.h"

#include <cmath>
#include <span>

#include "goutils/gnss/rtcm_frame.h"
#include "ostrel/bytes_builder.h"

namespace pkg::cellpull {

CellPacketSplit SplitCellPacket(ostrel::ByteView buf) {
  CellPacketSplit out;
  if (buf.empty()) {
    out.fault = CellPacketFault::kEmpty;
    return out;
  }
  const std::size_t info_len = buf[0];
  if (buf.size() < info_len + 1) {
    out.fault = CellPacketFault::kShort;
    return out;
  }
  const ostrel::ByteView rtcm(buf.span().subspan(info_len + 1));
  // The scan passes over what is not a whole frame; a gap between frames shows it.
  const std::uint8_t* next = rtcm.data();
  bool whole = true;
  goutils::gnss::RangeRtcmBuf(rtcm, 1, [&](std::span<const std::uint8_t> frame) {
    whole = frame.data() == next;
    next = frame.data() + frame.size();
    return whole;
  });
  if (!whole || next != rtcm.data() + rtcm.size()) {
    out.fault = CellPacketFault::kFrames;
    return out;
  }
  out.packet.info = buf.view().substr(1, info_len);
  out.packet.rtcm = rtcm;
  return out;
}

CellInfo DecodeCellInfo(std::string_view text) {
  CellInfo info;
  info.form.URLFormDecode(text);
  info.s1 = info.form.StringByName("s1", "");
  info.d1 = info.form.Float64ByName("d1", kCellNoDis);
  if (std::isnan(info.d1)) info.d1 = kCellNoDis;
  info.f = info.form.IntByName("f", 0);
  return info;
}

CellStationScan ScanCellFrames(ostrel::ByteView rtcm) {
  CellStationScan scan;
  goutils::gnss::RangeRtcmBuf(rtcm, 1, [&](std::span<const std::uint8_t> frame) {
    const goutils::gnss::RtcmHeaderInfo head = goutils::gnss::ExtractInfoFromRtcmBuf(frame, 24);
    if (head.Epoch != 0) {
      scan.epoch = head.Epoch;
      return false;
    }
    if (head.MsgID == 1005 || head.MsgID == 1006) {
      goutils::gnss::GnssStation st;
      if (goutils::gnss::DecodeRtcm1005V1(st, frame, 24) > 24) scan.station = st;
    }
    return true;
  });
  return scan;
}

ostrel::Bytes MakeCellOutput(std::string_view info, ostrel::ByteView rtcm) {
  ostrel::BytesBuilder b;
  // The info text fits one length byte, so the message always takes it.
  (void)goutils::gnss::EncodeGnssRtcmAny(
      goutils::gnss::GnssRtcmAny{kCellInfoMsgID, 1, std::string(info)}, b, 0);
  b.Write(rtcm);
  return ostrel::Bytes::Own(b.CloneBuf());
}

}  // namespace pkg::cellpull
