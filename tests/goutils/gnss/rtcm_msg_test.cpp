// The MSM header reader, the 1005/1006 decoder and the checked bit readers.
#include "goutils/gnss/rtcm_msg.h"

#include <gtest/gtest.h>

#include "goutils/gnss/rtcm_bits.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/panic.h"
#include "testutil/stderr.h"

namespace goutils::gnss {
namespace {

// A frame head (3 bytes) and a message of `bytes` bytes with fields set at message bits.
struct Msg {
  explicit Msg(std::int64_t bytes) { b.CheckSize(0, 3 + bytes); }
  Msg& U(std::int64_t pos, std::int64_t n, std::uint64_t v) {
    b.SetBitU64(0, 24 + pos, n, v);
    return *this;
  }
  Msg& I(std::int64_t pos, std::int64_t n, std::int64_t v) {
    b.SetBitI64(0, 24 + pos, n, v);
    return *this;
  }
  std::vector<std::uint8_t> Buf() const { return b.CloneBuf(); }
  ostrel::BytesBuilder b;
};

TEST(GnssRtcmMsg, ReadsTheMsmHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> buf;
    RtcmHeaderInfo want;
  };
  const Case cases[] = {
      {"GPS epoch all ones",
       Msg(8).U(0, 12, 1077).U(12, 12, 7).U(24, 30, 0x3FFFFFFF).U(54, 1, 1).Buf(),
       {1077, 7, kNaviGps, 1073741823, 1}},
      {"BeiDou epoch zero",
       Msg(8).U(0, 12, 1127).U(12, 12, 4095).Buf(),
       {1127, 4095, kNaviBeiDou, 14000, 0}},
      {"GLONASS day 0", Msg(8).U(0, 12, 1087).Buf(), {1087, 0, kNaviGlonass, -10782000, 0}},
      {"GLONASS day 7",
       Msg(8).U(0, 12, 1087).U(24, 3, 7).U(27, 27, 1000).Buf(),
       {1087, 0, kNaviGlonass, 7 * 86400000LL + 1000 - 10782000, 0}},
      {"Galileo", Msg(8).U(0, 12, 1097).U(24, 30, 5).Buf(), {1097, 0, kNaviGalileo, 5, 0}},
      {"in the block, no system",
       Msg(8).U(0, 12, 1200).U(12, 12, 3).U(24, 30, 9).U(54, 1, 1).Buf(),
       {1200, 3, kNaviNone, 9, 1}},
      {"1005 not read", Msg(8).U(0, 12, 1005).U(12, 12, 3).U(24, 30, 9).Buf(), {1005, 0, 0, 0, 0}},
      {"1230 not read", Msg(8).U(0, 12, 1230).U(12, 12, 3).Buf(), {1230, 0, 0, 0, 0}},
      {"short for the epoch", Msg(4).U(0, 12, 1077).U(12, 12, 7).Buf(), {1077, 0, kNaviGps, 0, 0}},
      {"short for the number", Msg(0).Buf(), {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const RtcmHeaderInfo got = ExtractInfoFromRtcmBuf(c.buf, 24);
    EXPECT_EQ(got.MsgID, c.want.MsgID) << c.name;
    EXPECT_EQ(got.StaID, c.want.StaID) << c.name;
    EXPECT_EQ(got.Sys, c.want.Sys) << c.name;
    EXPECT_EQ(got.Epoch, c.want.Epoch) << c.name;
    EXPECT_EQ(got.Multiple, c.want.Multiple) << c.name;
  }
  EXPECT_TRUE(RtcmIsObsMsm(1070));
  EXPECT_TRUE(RtcmIsObsMsm(1229));
  EXPECT_FALSE(RtcmIsObsMsm(1230));
  EXPECT_EQ(MsgID2NaviSys(1071), kNaviGps);
  EXPECT_EQ(MsgID2NaviSys(1111), kNaviQzss);
  EXPECT_EQ(MsgID2NaviSys(1107), kNaviSbas);
  EXPECT_EQ(MsgID2NaviSys(1078), kNaviNone);
}

Msg Station() {
  Msg m(19);
  m.U(0, 12, 1005).U(12, 12, 2003).U(24, 6, 10).U(30, 4, 0b1011);
  m.I(34, 38, -22590976895LL).U(72, 1, 1).U(73, 1, 0);
  m.I(74, 38, 50150109081LL).U(112, 2, 3).I(114, 38, 32182646964LL);
  return m;
}

TEST(GnssRtcmMsg, DecodesTheStationPosition) {
  GnssStation st;
  EXPECT_EQ(DecodeRtcm1005V1(st, Station().Buf(), 24), 176);
  EXPECT_EQ(st.MsgID, 1005);
  EXPECT_EQ(st.StaID, 2003);
  EXPECT_EQ(st.ItrfYear, 10);
  EXPECT_EQ(st.SysInd, 0b1011);
  EXPECT_EQ(st.OscInd, 1);
  EXPECT_EQ(st.ResvBit, 0);
  EXPECT_EQ(st.QuarterCycle, 3);
  EXPECT_DOUBLE_EQ(st.X, -2259097.6895);
  EXPECT_DOUBLE_EQ(st.Y, 5015010.9081);
  EXPECT_DOUBLE_EQ(st.Z, 3218264.6964);
  const gis::LatLonH blh = st.Blh();
  EXPECT_NEAR(blh.lat, 30.5, 1e-8);
  EXPECT_NEAR(blh.lon, 114.25, 1e-8);
  EXPECT_NEAR(blh.h, 20, 1e-3);
}

TEST(GnssRtcmMsg, ShortPositionMessageFailsAndLogs) {
  const std::vector<std::uint8_t> whole = Station().Buf();  // 22 bytes
  ASSERT_EQ(whole.size(), 22u);
  testutil::StderrCapture err;
  GnssStation st;
  const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 1);
  EXPECT_EQ(DecodeRtcm1005V1(st, cut, 24), -1);
  EXPECT_NE(err.Text().find(
                "解码rtcm,msm出现了异常:runtime error: index out of range [21] with length 21"),
            std::string::npos)
      << err.Text();
  // The fields before Z were read.
  EXPECT_EQ(st.QuarterCycle, 3);
  EXPECT_DOUBLE_EQ(st.Y, 5015010.9081);
  EXPECT_EQ(st.Z, 0);
  GnssStation none;
  EXPECT_EQ(DecodeRtcm1005V1(none, {}, 24), -1);
  EXPECT_EQ(none.MsgID, 0);
}

TEST(GnssRtcmMsg, BitReadersAreChecked) {
  const std::vector<std::uint8_t> buf = {0xF0, 0x0F};
  EXPECT_EQ(GetBitU(buf, 0, 4), 0xFu);
  EXPECT_EQ(GetBitU16(buf, 4, 8), 0x00);
  EXPECT_EQ(GetBitU8(buf, 12, 4), 0xF);
  EXPECT_EQ(GetBitU64(buf, 0, 16), 0xF00Fu);
  EXPECT_EQ(GetBitI64(buf, 0, 4), -1);
  EXPECT_EQ(GetBitI64(buf, 4, 4), 0);
  EXPECT_EQ(GetBitI64(std::vector<std::uint8_t>(8, 0xFF), 0, 64), -1);
  EXPECT_THROW(GetBitU(buf, 10, 8), ostrel::Panic);
  EXPECT_THROW(GetBitU(buf, -1, 1), ostrel::Panic);
}

}  // namespace
}  // namespace goutils::gnss
