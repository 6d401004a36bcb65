// Signals of one satellite's observations: ranging, lookups, copies and the text line.
#include "goutils/gnss/sv_obs.h"

#include "goutils/gnss/obs_codes.h"
#include "ostrel/format.h"

namespace goutils::gnss {

std::atomic<std::int64_t> GnssSVObs::live_{0};

void GnssSVSignal::Reset() {
  SigCode.clear();
  PsV = 0;
  PhV = 0;
  Doppler = 0;
  Cnr = 0;
  SatId = 0;
  SigId = 0;
  LLI = 0;
}

int GnssSVSignal::GetRnxLLI() const {
  int v = 0;
  if (LLI == 1) v |= 1;
  if (HalfAmb == 1) v |= 2;
  return v;
}

std::string GnssSVSignal::GetRnxLLIStr() const {
  const int v = GetRnxLLI();
  return v == 0 ? " " : ostrel::Sprintf("%d", v);
}

std::string_view GnssSVSignal::GetSignalCode() {
  if (SigCode.empty()) SigCode = GnssSvSigId2Code(NaviSys, SigId);
  return SigCode;
}

std::string GnssSVSignal::GetPrnCode() const {
  return GetGnssSvPrnCode(NaviSys, SatId);
}

GnssSVObs::GnssSVObs(const GnssSVObs& o)
    : NaviSys(o.NaviSys),
      Satid(o.Satid),
      RoughR(o.RoughR),
      RoughPRR(o.RoughPRR),
      PsRngV(o.PsRngV),
      PhRngV(o.PhRngV),
      Doppler(o.Doppler),
      LkT(o.LkT),
      HalfAmb(o.HalfAmb),
      Cnr(o.Cnr),
      LLI(o.LLI) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<GnssSVObs> NewGnssSVObs() {
  return std::make_unique<GnssSVObs>();
}

bool GnssSVObs::IsSignalValidIdx(int slot) const {
  if (!SlotOk(slot)) return false;
  const auto i = static_cast<std::size_t>(slot);
  return PsRngV[i] != 0 || PhRngV[i] != 0;
}

bool GnssSVObs::IsValid() const {
  for (int slot = 0; slot < kSigSlots; slot++)
    if (IsSignalValidIdx(slot)) return true;
  return false;
}

void GnssSVObs::FillSignal(int slot, GnssSVSignal& sig) const {
  const auto i = static_cast<std::size_t>(slot);
  sig.NaviSys = NaviSys;
  sig.SatId = Satid;
  sig.SigId = static_cast<std::uint8_t>(slot + 1);
  sig.PsV = PsRngV[i];
  sig.PhV = PhRngV[i];
  sig.Doppler = Doppler[i];
  sig.Cnr = Cnr[i];
  sig.LkT = LkT[i];
}

void GnssSVObs::RangeSignal(const std::function<bool(GnssSVSignal&)>& fn) const {
  GnssSVSignal sig;
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsSignalValidIdx(slot)) continue;
    FillSignal(slot, sig);
    sig.SigCode.clear();
    sig.LLI = 0;
    if (!fn(sig)) return;
  }
}

void GnssSVObs::RangeSignalCopy(const std::function<bool(GnssSVSignal&)>& fn) const {
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsSignalValidIdx(slot)) continue;
    GnssSVSignal sig;
    FillSignal(slot, sig);
    sig.LLI = LLI[static_cast<std::size_t>(slot)];
    sig.HalfAmb = HalfAmb[static_cast<std::size_t>(slot)];
    if (!fn(sig)) return;
  }
}

std::optional<GnssSVSignal> GnssSVObs::GetSingal(std::string_view code) const {
  std::optional<GnssSVSignal> found;
  RangeSignalCopy([&](GnssSVSignal& sig) {
    if (sig.GetSignalCode() != code) return true;
    found = sig;
    return false;
  });
  return found;
}

void GnssSVObs::GetSignalBySigID(int number, GnssSVSignal& out) const {
  if (!SlotOk(number - 1)) return;
  FillSignal(number - 1, out);
  out.LLI = LLI[static_cast<std::size_t>(number - 1)];
}

void GnssSVObs::SetSignal(const GnssSVSignal& sig) {
  const int slot = sig.SigId - 1;
  if (!SlotOk(slot)) return;
  const auto i = static_cast<std::size_t>(slot);
  PsRngV[i] = sig.PsV;
  PhRngV[i] = sig.PhV;
  Doppler[i] = sig.Doppler;
  Cnr[i] = sig.Cnr;
  LkT[i] = sig.LkT;
  LLI[i] = sig.LLI;
  HalfAmb[i] = sig.HalfAmb;
}

void GnssSVObs::CopyFrom(const GnssSVObs& src) {
  Satid = src.Satid;
  NaviSys = src.NaviSys;
  RoughR = src.RoughR;
  PsRngV = src.PsRngV;
  PhRngV = src.PhRngV;
  Doppler = src.Doppler;
  LkT = src.LkT;
  HalfAmb = src.HalfAmb;
  Cnr = src.Cnr;
  LLI = src.LLI;
}

void GnssSVObs::CopySig(int from, int to) {
  if (!SlotOk(from) || !SlotOk(to)) return;
  const auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
  PsRngV[t] = PsRngV[f];
  PhRngV[t] = PhRngV[f];
  Doppler[t] = Doppler[f];
  LkT[t] = LkT[f];
  HalfAmb[t] = HalfAmb[f];
  Cnr[t] = Cnr[f];
  LLI[t] = LLI[f];
}

void GnssSVObs::EmptySig(int number) {
  if (!SlotOk(number - 1)) return;
  const auto i = static_cast<std::size_t>(number - 1);
  PsRngV[i] = 0;
  PhRngV[i] = 0;
  Doppler[i] = 0;
  LkT[i] = 0;
  HalfAmb[i] = 0;
  Cnr[i] = 0;
  LLI[i] = 0;
}

std::string GnssSVObs::GetPrnCode() const {
  return GetGnssSvPrnCode(NaviSys, Satid);
}

void GnssSVObs::Write(ostrel::BytesBuilder& out) const {
  bool wrote = false;
  for (int slot = 0; slot < kSigSlots; slot++) {
    if (!IsSignalValidIdx(slot)) continue;
    const auto i = static_cast<std::size_t>(slot);
    if (!wrote) out.AppendStrs(GetPrnCode(), " ");
    wrote = true;
    out.AppendStr(GnssSvSigId2Code(NaviSys, slot + 1)).Appendf("[%.2d] ", slot + 1);
    out.AppendStrs(RinexFormatFloat(PsRngV[i]), RinexFormatFloat(PhRngV[i]),
                   RinexFormatFloat(Doppler[i]), RinexFormatFloat(Cnr[i]));
    out.Appendf_PrefixFixed(5, " ", " %d  ", LockTime2Indicator(LkT[i]));
    out.Appendf_PrefixFixed(5, " ", " %d  ", HalfAmb[i]);
  }
  if (wrote) out.AppendStr("\r\n");
}

}  // namespace goutils::gnss
