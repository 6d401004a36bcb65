// Encoding of VRS requests and decoding of the service's replies.
#include "pkg/sp/zavvrs/vrs_pack.h"

#include "goutils/gnss/gps_time.h"
#include "goutils/gnss/rtcm_frame.h"
#include "goutils/utils/textfilter.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/crc24q.h"
#include "ostrel/format.h"
#include "ostrel/strmap.h"

namespace pkg::zavvrs {
namespace {

std::uint32_t Be32(ostrel::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Empty when the first byte is 0, else the four bytes as they are.
std::string Buf2SiteID(ostrel::ByteView b, std::size_t at) {
  if (b[at] == 0) return {};
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

}  // namespace

std::string VrsPack::String() const {
  return ostrel::Sprintf("%s,%s,%s,%.2f,G:%d,R:%d,E:%d,C3:%d,C2:%d,J:%d,F:%d", MainSiteID, SiteID_0,
                         SiteID_1, MainSiteDis / 1000.0, GpsN, GloN, GalN, Bd3N, Bd2N, QzsN, Flag);
}

std::string VrsPack::UrlEncode() const {
  return ostrel::Sprintf("s1=%s&s2=%s&s3=%s&d1=%.2f&f=%d&G=%d&R=%d&E=%d&C3=%d&C2=%d&J=%d",
                         MainSiteID, SiteID_0, SiteID_1, MainSiteDis / 1000.0, Flag, GpsN, GloN,
                         GalN, Bd3N, Bd2N, QzsN);
}

std::vector<std::uint8_t> MakeVrsRequestBodyAt(std::uint32_t id, std::int8_t flag, double b,
                                               double l, double h, const ostrel::Time& utc) {
  const goutils::gnss::GpsWeekTime w = goutils::gnss::ToGPSTime(goutils::gnss::UTC2GPSTime(utc));
  const std::string text =
      ostrel::Sprintf("e%d,%d,%.0f,%.9f,%.9f,%.3f,%d,%d", id, w.Week, w.Seconds, l, b, h, flag, id);
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> MakeVrsRequestBody(std::uint32_t id, std::int8_t flag, double b, double l,
                                             double h) {
  return MakeVrsRequestBodyAt(id, flag, b, l, h, ostrel::Time::Now());
}

std::vector<std::uint8_t> MakeVrsRequestPack(ostrel::ByteView body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 7);
  out.push_back(kVrsFrameHead);
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  const std::uint32_t crc = ostrel::CRC24QBuf(ostrel::ByteView(out));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

std::optional<VrsPack> UnPackAlgBufV1(ostrel::ByteView buf) {
  if (buf.size() < kVrsReplyMinLen || buf[0] != kVrsFrameHead || buf[3] != kVrsReplyMark)
    return std::nullopt;
  VrsPack p;
  p.RequestVrsID = Be32(buf, 4);
  p.MainSiteDis = Be32(buf, 8);
  p.MainSiteID = Buf2SiteID(buf, 12);
  p.SiteID_0 = Buf2SiteID(buf, 16);
  p.SiteID_1 = Buf2SiteID(buf, 20);
  p.SysN = buf[25];
  p.GpsN = buf[26];
  p.GloN = buf[27];
  p.GalN = buf[28];
  p.Bd3N = buf[29];
  p.Bd2N = buf[30];
  p.QzsN = buf[31];
  p.Flag = buf[34];
  p.RtcmBuf.assign(buf.begin() + 35, buf.end() - 4);
  return p;
}

std::string VrsInfoText(const VrsPack& pack) {
  return ostrel::Sprintf("id=%d&%s&ch=%s", pack.RequestVrsID, pack.UrlEncode(), pack.RespChannel);
}

std::optional<std::vector<std::uint8_t>> MakeVrsInfoPacket(std::string_view info,
                                                           ostrel::ByteView rtcm) {
  if (info.size() > 255) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(1 + info.size() + rtcm.size());
  out.push_back(static_cast<std::uint8_t>(info.size()));
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), rtcm.begin(), rtcm.end());
  return out;
}

std::vector<std::uint8_t> MakeVrsMsg10Frame(const VrsPack& pack) {
  ostrel::StrMap m{{"type", "alg"},
                   {"0", pack.RespChannel},
                   {"1", goutils::utils::DelNonChineseChar(pack.String())}};
  goutils::gnss::GnssRtcmAny msg;
  msg.MsgID = 10;
  msg.Data = m.URLFormEncode();
  ostrel::BytesBuilder b;
  if (goutils::gnss::EncodeGnssRtcmAny(msg, b, 0) == 0) return {};
  return b.CloneBuf();
}

}  // namespace pkg::zavvrs
