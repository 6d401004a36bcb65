// The raw MSM values of one satellite of one epoch, the store of whole-cycle phase offsets
// and the per-signal view in physical units.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "goutils/gnss/navi_sys.h"
#include "ostrel/bytes_builder.h"

namespace goutils::gnss {

inline constexpr int kSigSlots = 32;
inline constexpr double kRoughRangeUnit = 292.766072265625;
inline constexpr double kNoPsRng = -16384;
inline constexpr double kNoPhRng = -2097152;
inline constexpr std::int16_t kNoPhRR = -16384;

// One signal as printers and comparisons see it: pseudorange in metres, phase in cycles.
struct GnssObsSign {
  std::uint8_t NaviSys = kNaviNone;
  std::uint8_t SatId = 0;
  std::string SigId;
  double PsRng = 0;
  double PhRng = 0;
  std::uint8_t HalfAmb = 0;
  std::uint16_t LkT = 0;
  double Doppler = 0;
  float Cnr = 0;

  std::string PrnId() const;
};

// The whole-cycle phase offset in metres last chosen per system (0-6), satellite (1-64) and
// signal number (1-32). Indices outside those ranges read 0 and are not stored.
class RtcmObsVars {
 public:
  double GetCp(NaviSys sys, int sat, int number) const;
  void SetCp(NaviSys sys, int sat, int number, double value);

 private:
  static bool InRange(NaviSys sys, int sat, int number);
  std::array<std::array<std::array<double, kSigSlots>, 64>, 7> cp_{};
};

// Wavelength in metres of (system, satellite, signal number); 0 when unknown.
using Func_GetWl = std::function<double(NaviSys, int, int)>;

class RtcmRawObsSat {
 public:
  RtcmRawObsSat() { live_.fetch_add(1, std::memory_order_relaxed); }
  RtcmRawObsSat(const RtcmRawObsSat& o);
  RtcmRawObsSat& operator=(const RtcmRawObsSat&) = default;
  ~RtcmRawObsSat() { live_.fetch_sub(1, std::memory_order_relaxed); }
  // Records alive in the process.
  static std::int64_t LiveCount() { return live_.load(std::memory_order_relaxed); }

  std::uint8_t Satid = 0;
  std::uint8_t MsmType = 0;
  double RoughRR = 0;
  std::int16_t RoughPRR = 0;
  std::uint8_t BitFlag = 0;
  std::array<double, kSigSlots> PsRngV{};
  std::array<double, kSigSlots> PhRngV{};
  std::array<std::int16_t, kSigSlots> PhaRR{};
  std::array<std::uint16_t, kSigSlots> LkTV{};
  std::array<std::uint8_t, kSigSlots> HalfAmb{};
  std::array<float, kSigSlots> Cnr{};
  std::array<std::uint8_t, kSigSlots> LLI{};

  // Zeroes every field but MsmType and LLI.
  void Reset();
  // Slots 0-31 and signal numbers 1-32; anything outside holds no signal.
  bool IsValid(int slot) const;
  bool IsValidSignal(int number) const;
  std::vector<int> ExtractSigs() const;
  std::uint32_t FillSignMask(std::uint32_t mask) const;
  void SetLockTV(std::uint16_t v);

  void SetPsPng(int number, double metres);
  double GetPsPng(int number) const;
  void SetPhRR(NaviSys sys, int number, double mps);
  void SetDop(NaviSys sys, int number, double mps) { SetPhRR(sys, number, mps); }
  double GetPhRR(NaviSys sys, int number) const;
  double GetDop(NaviSys sys, int number) const { return GetPhRR(sys, number); }
  // flag: in, 1 forces a new offset; out, 1 when a new offset was chosen.
  void SetPhPngEx(NaviSys sys, int number, double cycles, int& flag, RtcmObsVars* vars,
                  double wavelength);
  void SetPhPng(NaviSys sys, int number, double cycles, int& flag, RtcmObsVars* vars,
                const Func_GetWl& getWl);
  double GetPhPng(NaviSys sys, int number) const;

  void EmptySigValues(int number);
  void SetSigLockTV(int number, std::uint16_t v);
  void SetSigLLI(int number, std::uint8_t v);
  void SetCnr(int number, float v);

  void WriteObsSign(NaviSys sys, int slot, GnssObsSign& out) const;
  GnssObsSign GetObsSign(NaviSys sys, int slot) const;
  bool Compare(NaviSys sys, const RtcmRawObsSat& other,
               const std::function<bool(const GnssObsSign&, const GnssObsSign&)>& fn) const;

  void Print(NaviSys sys, ostrel::BytesBuilder& out) const;
  void PrintRaw(NaviSys sys, ostrel::BytesBuilder& out) const;
  void PrintWithRaw(NaviSys sys, ostrel::BytesBuilder& out) const;

 private:
  static bool SlotOk(int slot) { return slot >= 0 && slot < kSigSlots; }
  static std::atomic<std::int64_t> live_;
};

std::unique_ptr<RtcmRawObsSat> NewRtcmRawObsSat();

}  // namespace goutils::gnss
