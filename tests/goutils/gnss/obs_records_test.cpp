// Observation records: PRN texts, signal tables, frequencies, the raw MSM value arithmetic
// and the text lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "goutils/gnss/obs_codes.h"
#include "goutils/gnss/rtcm_raw_obs.h"
#include "goutils/gnss/sv_obs.h"

namespace goutils::gnss {
namespace {

TEST(GnssObsCodes, PrnTexts) {
  struct Case {
    int sat;
    NaviSys sys;
    const char* want;
  };
  for (const Case& c :
       {Case{5, kNaviGps, "G05"}, Case{33, kNaviGps, "GNN"}, Case{135, kNaviGps, "S35"},
        Case{28, kNaviGlonass, "RNN"}, Case{3, 9, "NNN"}, Case{3, kNaviSbas, "S03"},
        Case{123, kNaviSbas, "S123"}, Case{67, kNaviBeiDou, "C67"}, Case{68, kNaviBeiDou, "CNN"},
        Case{40, kNaviGalileo, "E40"}, Case{32, kNaviQzss, "J32"}}) {
    EXPECT_EQ(GetPrnStrCode(c.sat, c.sys), c.want) << c.sat << "/" << int(c.sys);
  }
  struct SvCase {
    NaviSys sys;
    int sat;
    const char* want;
  };
  for (const SvCase& c : {SvCase{7, 3, "W03"}, SvCase{8, 3, ""}, SvCase{0, 3, ""},
                          SvCase{kNaviBeiDou, 12, "C12"}, SvCase{kNaviGps, 1, "G01"}}) {
    EXPECT_EQ(GetGnssSvPrnCode(c.sys, c.sat), c.want) << int(c.sys) << "/" << c.sat;
  }
}

TEST(GnssObsCodes, SignalTables) {
  struct Case {
    NaviSys sys;
    int number;
    const char* msm;      // SigiRinexCode
    const char* printer;  // GetSignCode
    const char* own;      // GnssSvSigId2Code
  };
  for (const Case& c : {
           Case{kNaviGps, 2, "1C", "1C", "1S"},
           Case{kNaviGps, 32, "1X", "1X", ""},
           Case{kNaviSbas, 15, "", "2S", ""},
           Case{kNaviSbas, 22, "5I", "5I", "5Q"},
           Case{kNaviBeiDou, 30, "1D", "1D", "1P"},
           Case{kNaviGlonass, 9, "2P", "2P", ""},
           Case{kNaviGalileo, 20, "8X", "8X", ""},
           Case{kNaviQzss, 9, "6S", "6S", ""},
           Case{kNaviSeventh, 4, "", "", "5I"},
           Case{kNaviGps, 0, "", "", ""},
           Case{kNaviGps, 33, "", "", ""},
       }) {
    EXPECT_EQ(SigiRinexCode(c.sys, c.number), c.msm) << int(c.sys) << "/" << c.number;
    EXPECT_EQ(GetSignCode(c.sys, c.number), c.printer) << int(c.sys) << "/" << c.number;
    EXPECT_EQ(GnssSvSigId2Code(c.sys, c.number), c.own) << int(c.sys) << "/" << c.number;
  }
}

TEST(GnssObsCodes, SignalFrequencies) {
  struct Case {
    NaviSys sys;
    int number;
    int sat;
    double hz;
  };
  for (const Case& c : {
           Case{kNaviGlonass, 2, 2, 1599.75e6},
           Case{kNaviGlonass, 2, 25, 0},
           Case{kNaviGlonass, 9, 10, 1246e6 - 7 * 437.5e3},
           Case{kNaviGlonass, 5, 1, 0},
           Case{kNaviGps, 3, 1, 1575.42e6},
           Case{kNaviSbas, 16, 120, 1227.6e6},
           Case{kNaviBeiDou, 2, 1, 1561.098e6},
           Case{kNaviBeiDou, 25, 1, 1207.14e6},
           Case{kNaviGalileo, 19, 1, 1191.795e6},
           Case{kNaviQzss, 10, 1, 1278.75e6},
           Case{kNaviGps, 5, 1, 0},
           Case{kNaviSeventh, 2, 1, 0},
       }) {
    EXPECT_DOUBLE_EQ(GetSigFreq(c.sys, c.number, c.sat), c.hz)
        << int(c.sys) << "/" << c.number << "/" << c.sat;
  }
}

TEST(GnssObsCodes, TextHelpers) {
  struct LockCase {
    std::int64_t t;
    int want;
  };
  for (const LockCase& c :
       {LockCase{0, 0}, LockCase{31, 0}, LockCase{32, 1}, LockCase{63, 1}, LockCase{64, 2},
        LockCase{524287, 14}, LockCase{524288, 15}, LockCase{1LL << 40, 15}, LockCase{-5, 0}}) {
    EXPECT_EQ(LockTime2Indicator(c.t), c.want) << c.t;
  }
  EXPECT_EQ(RinexFormatFloat(0), std::string(14, ' '));
  EXPECT_EQ(RinexFormatFloat(1.5), "        1.500 ");
  EXPECT_EQ(RinexFormatFloat(-20000000.25), "-20000000.250 ");
  EXPECT_EQ(RinexFormatFloat(123456789012.5), "123456789012.500 ");
}

TEST(GnssRawObs, PseudorangeAroundTheRoughRange) {
  RtcmRawObsSat r;
  r.SetPsPng(1, 20000000);
  EXPECT_DOUBLE_EQ(r.RoughRR, 68314 * kRoughRangeUnit);
  EXPECT_NEAR(r.PsRngV[0], -21.46, 0.01);
  EXPECT_NEAR(r.GetPsPng(1), 20000000, 1e-6);
  // Too far from the rough range or 0: no value, read back as 0.
  r.SetPsPng(2, 20000000 + 400);
  r.SetPsPng(3, 0);
  EXPECT_EQ(r.PsRngV[1], kNoPsRng);
  EXPECT_EQ(r.PsRngV[2], kNoPsRng);
  EXPECT_EQ(r.GetPsPng(2), 0);
  EXPECT_EQ(r.ExtractSigs(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(r.IsValidSignal(0));
  EXPECT_FALSE(r.IsValidSignal(33));
}

TEST(GnssRawObs, SignalMaskAndLockTimes) {
  RtcmRawObsSat r;
  r.SetCnr(1, 40);
  EXPECT_EQ(r.FillSignMask(0), 0x80000000u);
  r.PhRngV[31] = 1;
  EXPECT_EQ(r.FillSignMask(0x100), 0x80000101u);
  r.SetLockTV(700);
  EXPECT_EQ(r.LkTV[0], 700);
  EXPECT_EQ(r.LkTV[31], 700);
  EXPECT_EQ(r.LkTV[5], 0);
  r.MsmType = 7;
  r.LLI[0] = 1;
  r.Reset();
  EXPECT_EQ(r.MsmType, 7);
  EXPECT_EQ(r.LLI[0], 1);
  EXPECT_TRUE(r.ExtractSigs().empty());
}

TEST(GnssRawObs, PhaseRangeRate) {
  RtcmRawObsSat r;
  r.RoughPRR = -300;
  r.SetDop(kNaviGps, 2, -299.5);
  EXPECT_EQ(r.PhaRR[1], 5000);
  EXPECT_NEAR(r.GetPhRR(kNaviGps, 2), -299.5, 1e-9);
  // Beyond the 16-bit field: no value instead of a wrapped number.
  r.SetPhRR(kNaviGps, 3, 100);
  EXPECT_EQ(r.PhaRR[2], kNoPhRR);
  EXPECT_EQ(r.GetDop(kNaviGps, 3), 0);
}

TEST(GnssRawObs, PhaseWithWholeCycleOffsets) {
  const double wl = kLightSpeed / 1575.42e6;
  RtcmObsVars vars;
  RtcmRawObsSat r;
  r.Satid = 9;
  r.SetPsPng(2, 21000000);
  // Within 1171 m of the stored offset (0): kept, the phase stays relative to it.
  int flag = 0;
  const double cycles = 21000000.3 / wl;
  r.SetPhPngEx(kNaviGps, 2, cycles, flag, &vars, wl);
  EXPECT_EQ(flag, 0);
  EXPECT_NEAR(r.PhRngV[1], cycles * wl - r.RoughRR, 1e-6);
  // Flag 1 forces a whole-cycle offset that leaves less than half a cycle.
  flag = 1;
  r.SetPhPngEx(kNaviGps, 2, cycles, flag, &vars, wl);
  EXPECT_EQ(flag, 1);
  const double d = cycles * wl - r.RoughRR;
  const double offset = std::round(d / wl) * wl;
  EXPECT_DOUBLE_EQ(vars.GetCp(kNaviGps, 9, 2), offset);
  EXPECT_NEAR(r.PhRngV[1], d - offset, 1e-6);
  EXPECT_LE(std::fabs(r.PhRngV[1]), wl / 2 + 1e-9);
  // A nearby phase keeps the stored offset.
  flag = 0;
  r.SetPhPngEx(kNaviGps, 2, cycles + 100, flag, &vars, wl);
  EXPECT_EQ(flag, 0);
  EXPECT_DOUBLE_EQ(vars.GetCp(kNaviGps, 9, 2), offset);
  // Far from the stored offset: a new one is chosen without the flag.
  flag = 0;
  r.SetPhPngEx(kNaviGps, 2, cycles + 5000 / wl, flag, &vars, wl);
  EXPECT_EQ(flag, 1);
  EXPECT_LE(std::fabs(r.PhRngV[1]), wl / 2 + 1e-9);
  EXPECT_NE(vars.GetCp(kNaviGps, 9, 2), offset);
  // No phase: no value, and the offset reset to the no-value multiple.
  r.SetPhPngEx(kNaviGps, 2, 0, flag, &vars, wl);
  EXPECT_EQ(r.PhRngV[1], kNoPhRng);
  EXPECT_DOUBLE_EQ(vars.GetCp(kNaviGps, 9, 2), std::round(kNoPhRng / wl) * wl);
  // No wavelength: no value.
  r.SetPhPngEx(kNaviGps, 2, cycles, flag, nullptr, 0);
  EXPECT_EQ(r.PhRngV[1], kNoPhRng);
  // Without offsets the phase reads back in cycles through the signal's frequency.
  r.SetPhPng(kNaviGps, 2, cycles, flag, nullptr, nullptr);
  EXPECT_NEAR(r.GetPhPng(kNaviGps, 2), cycles, 1e-6);
  // Offsets outside the store's ranges are neither read nor written.
  vars.SetCp(7, 1, 1, 5);
  vars.SetCp(kNaviGps, 65, 1, 5);
  EXPECT_EQ(vars.GetCp(7, 1, 1), 0);
  EXPECT_EQ(vars.GetCp(kNaviGps, 65, 1), 0);
}

TEST(GnssRawObs, ObsSignsAndComparison) {
  RtcmRawObsSat a;
  a.Satid = 3;
  a.SetPsPng(2, 21000000);
  a.SetCnr(2, 45);
  a.SetSigLockTV(2, 640);
  RtcmRawObsSat b = a;
  GnssObsSign s = a.GetObsSign(kNaviGps, 1);
  EXPECT_EQ(s.SigId, "1C");
  EXPECT_EQ(s.PrnId(), "G03");
  EXPECT_NEAR(s.PsRng, 21000000, 1e-6);
  EXPECT_EQ(s.LkT, 640);
  EXPECT_EQ(a.GetObsSign(kNaviSeventh, 1).SigId, "NN");
  EXPECT_EQ(a.GetObsSign(kNaviSbas, 14).SigId, "");

  auto same = [](const GnssObsSign& x, const GnssObsSign& y) { return x.PsRng == y.PsRng; };
  EXPECT_TRUE(a.Compare(kNaviGps, b, same));
  b.SetPsPng(2, 21000001);
  EXPECT_FALSE(a.Compare(kNaviGps, b, same));
  EXPECT_FALSE(RtcmRawObsSat().Compare(kNaviGps, a, same));
}

TEST(GnssRawObs, PrintedLines) {
  RtcmRawObsSat r;
  r.Satid = 5;
  r.SetPsPng(2, 1.5 + 300 * kRoughRangeUnit);
  r.SetCnr(2, 42.5);
  r.SetSigLockTV(2, 7);
  ostrel::BytesBuilder out;
  r.Print(kNaviNone, out);
  EXPECT_EQ(out.Len(), 0);
  r.Print(kNaviGps, out);
  const std::string rough = RinexFormatFloat(r.RoughRR);
  EXPECT_EQ(out.String(),
            "G05\tRoughR " + rough + "\t1C\t" + RinexFormatFloat(1.5 + 300 * kRoughRangeUnit) +
                RinexFormatFloat(r.GetPhPng(kNaviGps, 2)) + "7         0              42.50\t\n");
  out.Reset();
  r.PrintRaw(kNaviSeventh, out);
  EXPECT_EQ(out.String(), "NNN\tRoughR " + rough +
                              "\tNNN\t1.5000        0.0000        7         0              "
                              "42.50\t\n");
  out.Reset();
  r.PrintWithRaw(kNaviGps, out);
  EXPECT_EQ(out.String().substr(0, 33), "G05\t RR    87829.8217  PRR     0 ");
  EXPECT_NE(out.String().find("1C(02)\t"), std::string::npos);
  EXPECT_EQ(out.String().back(), '\n');
}

TEST(GnssSvObs, SignalsCodesAndLine) {
  GnssSVObs o;
  EXPECT_FALSE(o.IsValid());
  ostrel::BytesBuilder out;
  o.Write(out);
  EXPECT_EQ(out.Len(), 0);

  o.NaviSys = kNaviGps;
  o.Satid = 12;
  GnssSVSignal sig;
  sig.SigId = 11;
  sig.PsV = 22000000.125;
  sig.PhV = 115600000.5;
  sig.Doppler = -1200.25;
  sig.Cnr = 44;
  sig.LkT = 1000;
  sig.LLI = 1;
  sig.HalfAmb = 1;
  o.SetSignal(sig);
  EXPECT_TRUE(o.IsValid());

  std::optional<GnssSVSignal> l2 = o.GetSingal("2C");
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(l2->SigId, 11);
  EXPECT_EQ(l2->GetRnxLLI(), 3);
  EXPECT_EQ(l2->GetRnxLLIStr(), "3");
  EXPECT_EQ(l2->GetPrnCode(), "G12");
  EXPECT_FALSE(o.GetSingal("1C").has_value());

  int seen = 0;
  o.RangeSignal([&](GnssSVSignal& s) {
    seen++;
    EXPECT_EQ(s.LLI, 0);
    EXPECT_TRUE(s.SigCode.empty());
    return true;
  });
  EXPECT_EQ(seen, 1);

  o.Write(out);
  EXPECT_EQ(out.String(), "G12 2C[11] " + RinexFormatFloat(22000000.125) +
                              RinexFormatFloat(115600000.5) + RinexFormatFloat(-1200.25) +
                              RinexFormatFloat(44) + "  5    1  \r\n");

  o.CopySig(10, 0);
  EXPECT_TRUE(o.IsSignalValidIdx(0));
  o.EmptySig(11);
  EXPECT_FALSE(o.IsSignalValidIdx(10));
  GnssSVSignal back;
  o.GetSignalBySigID(1, back);
  EXPECT_EQ(back.PsV, 22000000.125);
  EXPECT_EQ(back.LLI, 1);
  EXPECT_EQ(back.GetSignalCode(), "1C");
  EXPECT_EQ(back.SigCode, "1C");
}

TEST(GnssSvObs, LiveCountsFollowTheRecords) {
  const std::int64_t raw = RtcmRawObsSat::LiveCount();
  const std::int64_t sv = GnssSVObs::LiveCount();
  {
    auto a = NewRtcmRawObsSat();
    auto b = NewGnssSVObs();
    GnssSVObs copy = *b;
    EXPECT_EQ(RtcmRawObsSat::LiveCount(), raw + 1);
    EXPECT_EQ(GnssSVObs::LiveCount(), sv + 2);
  }
  EXPECT_EQ(RtcmRawObsSat::LiveCount(), raw);
  EXPECT_EQ(GnssSVObs::LiveCount(), sv);
}

}  // namespace
}  // namespace goutils::gnss
