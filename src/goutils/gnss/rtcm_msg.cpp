// The MSM header reader and the 1005/1006 position decoder.
#include "goutils/gnss/rtcm_msg.h"

#include "goutils/gnss/rtcm_bits.h"
#include "goutils/utils/strnum.h"
#include "ostrel/log_shim.h"

namespace goutils::gnss {

RtcmHeaderInfo ExtractInfoFromRtcmBuf(ostrel::ByteView buf, std::int64_t s) {
  RtcmHeaderInfo out;
  BitReader r(buf);
  const auto msgid = r.U(s, 12);
  if (!msgid) return out;
  out.MsgID = static_cast<std::uint16_t>(*msgid);
  out.Sys = MsgID2NaviSys(out.MsgID);
  if (!RtcmIsObsMsm(out.MsgID)) return out;
  const auto sta = r.U(s + 12, 12);
  std::optional<std::uint64_t> a, b;
  if (out.Sys == kNaviGlonass) {
    a = r.U(s + 24, 3);
    b = r.U(s + 27, 27);
  } else {
    a = r.U(s + 24, 30);
  }
  const auto multi = r.U(s + 54, 1);
  if (r.Failed()) return out;
  out.StaID = static_cast<std::uint16_t>(*sta);
  if (out.Sys == kNaviGlonass) {
    out.Epoch = static_cast<std::int64_t>(*a) * 86400000 + static_cast<std::int64_t>(*b) - 10782000;
  } else {
    out.Epoch = static_cast<std::int64_t>(*a);
    if (out.Sys == kNaviBeiDou) out.Epoch += 14000;
  }
  out.Multiple = static_cast<std::uint8_t>(*multi);
  return out;
}

gis::LatLonH GnssStation::Blh() const {
  return gis::EcefXyz2PosiLatLngH(X, Y, Z);
}

std::int64_t DecodeRtcm1005V1(GnssStation& st, ostrel::ByteView buf, std::int64_t s) {
  BitReader r(buf);
  auto coord = [&](std::int64_t pos, double& out) {
    if (auto v = r.I(pos, 38)) out = utils::Round64(static_cast<double>(*v) * 0.0001, 5);
  };
  if (auto v = r.U(s, 12)) st.MsgID = static_cast<std::uint16_t>(*v);
  if (auto v = r.U(s + 12, 12)) st.StaID = static_cast<std::uint16_t>(*v);
  if (auto v = r.U(s + 24, 6)) st.ItrfYear = static_cast<std::int64_t>(*v);
  if (auto v = r.U(s + 30, 4)) st.SysInd = static_cast<std::uint8_t>(*v);
  coord(s + 34, st.X);
  if (auto v = r.U(s + 72, 1)) st.OscInd = static_cast<std::uint8_t>(*v);
  if (auto v = r.U(s + 73, 1)) st.ResvBit = static_cast<std::uint8_t>(*v);
  coord(s + 74, st.Y);
  if (auto v = r.U(s + 112, 2)) st.QuarterCycle = static_cast<std::uint8_t>(*v);
  coord(s + 114, st.Z);
  if (r.Failed()) {
    ostrel::LogPrintf("解码rtcm,msm出现了异常:%s", r.Failure());
    return -1;
  }
  return s + 152;
}

}  // namespace goutils::gnss
