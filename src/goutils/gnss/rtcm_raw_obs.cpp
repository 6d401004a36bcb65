// Setting, reading, comparing and printing the raw MSM values of one satellite.
#include "goutils/gnss/rtcm_raw_obs.h"

#include <cmath>
#include <limits>

#include "goutils/gnss/obs_codes.h"
#include "ostrel/format.h"

namespace goutils::gnss {

std::atomic<std::int64_t> RtcmRawObsSat::live_{0};

std::string GnssObsSign::PrnId() const {
  return GetPrnStrCode(SatId, NaviSys);
}

bool RtcmObsVars::InRange(NaviSys sys, int sat, int number) {
  return sys < 7 && sat >= 1 && sat <= 64 && number >= 1 && number <= kSigSlots;
}

double RtcmObsVars::GetCp(NaviSys sys, int sat, int number) const {
  if (!InRange(sys, sat, number)) return 0;
  return cp_[sys][static_cast<std::size_t>(sat - 1)][static_cast<std::size_t>(number - 1)];
}

void RtcmObsVars::SetCp(NaviSys sys, int sat, int number, double value) {
  if (!InRange(sys, sat, number)) return;
  cp_[sys][static_cast<std::size_t>(sat - 1)][static_cast<std::size_t>(number - 1)] = value;
}

RtcmRawObsSat::RtcmRawObsSat(const RtcmRawObsSat& o)
    : Satid(o.Satid),
      MsmType(o.MsmType),
      RoughRR(o.RoughRR),
      RoughPRR(o.RoughPRR),
      BitFlag(o.BitFlag),
      PsRngV(o.PsRngV),
      PhRngV(o.PhRngV),
      PhaRR(o.PhaRR),
      LkTV(o.LkTV),
      HalfAmb(o.HalfAmb),
      Cnr(o.Cnr),
      LLI(o.LLI) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<RtcmRawObsSat> NewRtcmRawObsSat() {
  return std::make_unique<RtcmRawObsSat>();
}

void RtcmRawObsSat::Reset() {
  Satid = 0;
  RoughRR = 0;
  RoughPRR = 0;
  BitFlag = 0;
  PsRngV.fill(0);
  PhRngV.fill(0);
  PhaRR.fill(0);
  LkTV.fill(0);
  HalfAmb.fill(0);
  Cnr.fill(0);
}

bool RtcmRawObsSat::IsValid(int slot) const {
  if (!SlotOk(slot)) return false;
  const auto i = static_cast<std::size_t>(slot);
  return PsRngV[i] != 0 || PhRngV[i] != 0 || Cnr[i] != 0;
}

bool RtcmRawObsSat::IsValidSignal(int number) const {
  return IsValid(number - 1);
}

std::vector<int> RtcmRawObsSat::ExtractSigs() const {
  std::vector<int> out;
  for (int slot = 0; slot < kSigSlots; slot++)
    if (IsValid(slot)) out.push_back(slot + 1);
  return out;
}

std::uint32_t RtcmRawObsSat::FillSignMask(std::uint32_t mask) const {
  for (int slot = 0; slot < kSigSlots; slot++)
    if (IsValid(slot)) mask |= std::uint32_t{1} << (31 - slot);
  return mask;
}

void RtcmRawObsSat::SetLockTV(std::uint16_t v) {
  for (int slot = 0; slot < kSigSlots; slot++)
    if (IsValid(slot)) LkTV[static_cast<std::size_t>(slot)] = v;
}

void RtcmRawObsSat::SetPsPng(int number, double metres) {
  if (!SlotOk(number - 1)) return;
  if (RoughRR == 0) RoughRR = std::round(metres / kRoughRangeUnit) * kRoughRangeUnit;
  const double d = metres - RoughRR;
  PsRngV[static_cast<std::size_t>(number - 1)] = (metres == 0 || std::fabs(d) > 293) ? kNoPsRng : d;
}

double RtcmRawObsSat::GetPsPng(int number) const {
  if (!SlotOk(number - 1)) return 0;
  const double v = PsRngV[static_cast<std::size_t>(number - 1)];
  return v == kNoPsRng ? 0 : v + RoughRR;
}

void RtcmRawObsSat::SetPhRR(NaviSys, int number, double mps) {
  if (!SlotOk(number - 1)) return;
  const double units = std::round((mps - RoughPRR) / 0.0001);
  // A rate the 16-bit field cannot hold is stored as no value, never wrapped.
  const bool fits = units >= std::numeric_limits<std::int16_t>::min() &&
                    units <= std::numeric_limits<std::int16_t>::max();
  PhaRR[static_cast<std::size_t>(number - 1)] = fits ? static_cast<std::int16_t>(units) : kNoPhRR;
}

double RtcmRawObsSat::GetPhRR(NaviSys, int number) const {
  if (!SlotOk(number - 1)) return 0;
  const std::int16_t v = PhaRR[static_cast<std::size_t>(number - 1)];
  return v == kNoPhRR ? 0 : RoughPRR + v * 0.0001;
}

void RtcmRawObsSat::SetPhPngEx(NaviSys sys, int number, double cycles, int& flag, RtcmObsVars* vars,
                               double wavelength) {
  if (!SlotOk(number - 1)) return;
  double d = kNoPhRng;
  if (wavelength != 0) {
    if (cycles != 0) {
      d = cycles * wavelength - RoughRR;
      if (vars != nullptr) {
        double f = vars->GetCp(sys, Satid, number);
        if (flag == 1 || std::fabs(d - f) > 1171) {
          f = std::round(d / wavelength) * wavelength;
          vars->SetCp(sys, Satid, number, f);
          flag = 1;
        }
        d -= f;
      }
    } else if (vars != nullptr) {
      vars->SetCp(sys, Satid, number, std::round(kNoPhRng / wavelength) * wavelength);
    }
  }
  PhRngV[static_cast<std::size_t>(number - 1)] = d;
}

void RtcmRawObsSat::SetPhPng(NaviSys sys, int number, double cycles, int& flag, RtcmObsVars* vars,
                             const Func_GetWl& getWl) {
  double wl = getWl ? getWl(sys, Satid, number) : 0;
  if (wl == 0) {
    const double f = GetSigFreq(sys, number, Satid);
    wl = f != 0 ? kLightSpeed / f : 0;
  }
  SetPhPngEx(sys, number, cycles, flag, vars, wl);
}

double RtcmRawObsSat::GetPhPng(NaviSys sys, int number) const {
  if (!SlotOk(number - 1)) return 0;
  const double f = GetSigFreq(sys, number, Satid);
  if (f == 0) return 0;
  return (PhRngV[static_cast<std::size_t>(number - 1)] + RoughRR) / (kLightSpeed / f);
}

void RtcmRawObsSat::EmptySigValues(int number) {
  if (!SlotOk(number - 1)) return;
  const auto i = static_cast<std::size_t>(number - 1);
  PsRngV[i] = 0;
  PhRngV[i] = 0;
  PhaRR[i] = 0;
  Cnr[i] = 0;
  HalfAmb[i] = 0;
  LkTV[i] = 0;
}

void RtcmRawObsSat::SetSigLockTV(int number, std::uint16_t v) {
  if (SlotOk(number - 1)) LkTV[static_cast<std::size_t>(number - 1)] = v;
}

void RtcmRawObsSat::SetSigLLI(int number, std::uint8_t v) {
  if (SlotOk(number - 1)) LLI[static_cast<std::size_t>(number - 1)] = v;
}

void RtcmRawObsSat::SetCnr(int number, float v) {
  if (SlotOk(number - 1)) Cnr[static_cast<std::size_t>(number - 1)] = v;
}

void RtcmRawObsSat::WriteObsSign(NaviSys sys, int slot, GnssObsSign& out) const {
  if (!SlotOk(slot)) return;
  const auto i = static_cast<std::size_t>(slot);
  out.SatId = Satid;
  out.SigId = HasMsmSignalRow(sys) ? std::string(SigiRinexCode(sys, slot + 1)) : "NN";
  out.NaviSys = sys;
  out.PsRng = GetPsPng(slot + 1);
  out.PhRng = GetPhPng(sys, slot + 1);
  out.LkT = LkTV[i];
  out.HalfAmb = HalfAmb[i];
  out.Cnr = Cnr[i];
}

GnssObsSign RtcmRawObsSat::GetObsSign(NaviSys sys, int slot) const {
  GnssObsSign out;
  WriteObsSign(sys, slot, out);
  return out;
}

bool RtcmRawObsSat::Compare(
    NaviSys sys, const RtcmRawObsSat& other,
    const std::function<bool(const GnssObsSign&, const GnssObsSign&)>& fn) const {
  bool answer = false;
  GnssObsSign mine, theirs;
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsValid(slot)) continue;
    WriteObsSign(sys, slot, mine);
    other.WriteObsSign(sys, slot, theirs);
    answer = fn(mine, theirs);
    if (!answer) break;
  }
  return answer;
}

namespace {

std::string_view PrintCode(NaviSys sys, int number) {
  if (!HasMsmSignalRow(sys)) return "NNN";
  return GetSignCode(sys, number);
}

}  // namespace

void RtcmRawObsSat::Print(NaviSys sys, ostrel::BytesBuilder& out) const {
  if (sys == kNaviNone) return;
  out.AppendStrs(GetPrnStrCode(Satid, sys), "\t", "RoughR ", RinexFormatFloat(RoughRR), "\t");
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsValid(slot)) continue;
    const auto i = static_cast<std::size_t>(slot);
    out.AppendStrs(PrintCode(sys, slot + 1), "\t", RinexFormatFloat(GetPsPng(slot + 1)),
                   RinexFormatFloat(GetPhPng(sys, slot + 1)));
    out.Appendf("%-10d%-10d%10.2f\t", LkTV[i], HalfAmb[i], Cnr[i]);
  }
  out.WriteByte('\n');
}

void RtcmRawObsSat::PrintRaw(NaviSys sys, ostrel::BytesBuilder& out) const {
  if (sys == kNaviNone) return;
  out.AppendStrs(GetPrnStrCode(Satid, sys), "\t", "RoughR ", RinexFormatFloat(RoughRR), "\t");
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsValid(slot)) continue;
    const auto i = static_cast<std::size_t>(slot);
    out.AppendStrs(PrintCode(sys, slot + 1), "\t");
    out.Appendf("%-14.4f%-14.4f%-10d%-10d%10.2f\t", PsRngV[i], PhRngV[i], LkTV[i], HalfAmb[i],
                Cnr[i]);
  }
  out.WriteByte('\n');
}

void RtcmRawObsSat::PrintWithRaw(NaviSys sys, ostrel::BytesBuilder& out) const {
  if (sys == kNaviNone) return;
  out.AppendStrs(GetPrnStrCode(Satid, sys), "\t", " RR ");
  out.Appendf_PrefixFixed(14, " ", "%.4f ", RoughRR);
  out.AppendStr(" PRR ");
  out.Appendf_PrefixFixed(6, " ", "%d ", RoughPRR);
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsValid(slot)) continue;
    const auto i = static_cast<std::size_t>(slot);
    out.AppendStr(PrintCode(sys, slot + 1)).Appendf("(%.2d)\t", slot + 1);
    out.AppendStr(RinexFormatFloat(GetPsPng(slot + 1)))
        .Appendf("%-14s", ostrel::Sprintf("(%.4f)", PsRngV[i]));
    out.AppendStr(RinexFormatFloat(GetPhPng(sys, slot + 1)))
        .Appendf("%-14s", ostrel::Sprintf("(%.4f)", PhRngV[i]));
    out.Appendf_PrefixFixed(10, " ", "%d ", LkTV[i]);
    out.Appendf_PrefixFixed(5, " ", "%d ", HalfAmb[i]);
    out.Appendf_PrefixFixed(5, " ", "%.4f ", Cnr[i]);
    const double rate = GetPhRR(sys, slot + 1);
    out.Appendf_PrefixFixed(14, " ", "%.6f ", rate);
    out.Appendf_PrefixFixed(8, " ", "(%d) ", PhaRR[i]);
    out.Appendf_PrefixFixed(14, " ", "%.4f ", rate);
  }
  out.WriteByte('\n');
}

}  // namespace goutils::gnss
