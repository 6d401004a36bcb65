// One satellite's observations in physical units, with per-signal views in the package's
// own signal numbering.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "goutils/gnss/navi_sys.h"
#include "goutils/gnss/rtcm_raw_obs.h"
#include "ostrel/bytes_builder.h"

namespace goutils::gnss {

struct GnssSVSignal {
  std::uint8_t NaviSys = kNaviNone;
  std::uint16_t SatId = 0;
  std::uint8_t SigId = 0;
  std::string SigCode;
  double PsV = 0;
  double PhV = 0;
  double Doppler = 0;
  float Cnr = 0;
  std::int64_t LkT = 0;
  std::uint8_t LLI = 0;
  std::uint8_t HalfAmb = 0;

  void Reset();
  bool IsValid() const { return PsV != 0 && PhV != 0; }
  int GetRnxLLI() const;
  std::string GetRnxLLIStr() const;
  // SigCode, else the code of SigId, kept in SigCode when there is one.
  std::string_view GetSignalCode();
  std::string GetPrnCode() const;
};

class GnssSVObs {
 public:
  GnssSVObs() { live_.fetch_add(1, std::memory_order_relaxed); }
  GnssSVObs(const GnssSVObs& o);
  GnssSVObs& operator=(const GnssSVObs&) = default;
  ~GnssSVObs() { live_.fetch_sub(1, std::memory_order_relaxed); }
  static std::int64_t LiveCount() { return live_.load(std::memory_order_relaxed); }

  std::uint8_t NaviSys = kNaviNone;
  std::uint16_t Satid = 0;
  double RoughR = 0;
  std::int16_t RoughPRR = 0;
  std::array<double, kSigSlots> PsRngV{};
  std::array<double, kSigSlots> PhRngV{};
  std::array<double, kSigSlots> Doppler{};
  std::array<std::int64_t, kSigSlots> LkT{};
  std::array<std::uint8_t, kSigSlots> HalfAmb{};
  std::array<float, kSigSlots> Cnr{};
  std::array<std::uint8_t, kSigSlots> LLI{};

  // Slots 0-31; anything outside holds no signal.
  bool IsSignalValidIdx(int slot) const;
  bool IsValid() const;
  void RangeSignal(const std::function<bool(GnssSVSignal&)>& fn) const;
  void RangeSignalCopy(const std::function<bool(GnssSVSignal&)>& fn) const;
  std::optional<GnssSVSignal> GetSingal(std::string_view code) const;
  void GetSignalBySigID(int number, GnssSVSignal& out) const;
  // Ignored unless SigId is 1-32.
  void SetSignal(const GnssSVSignal& sig);
  void CopyFrom(const GnssSVObs& src);
  // Slots 0-31.
  void CopySig(int from, int to);
  void EmptySig(int number);
  std::string GetPrnCode() const;
  void Write(ostrel::BytesBuilder& out) const;

 private:
  static bool SlotOk(int slot) { return slot >= 0 && slot < kSigSlots; }
  void FillSignal(int slot, GnssSVSignal& sig) const;
  static std::atomic<std::int64_t> live_;
};

std::unique_ptr<GnssSVObs> NewGnssSVObs();

}  // namespace goutils::gnss
