// AcceptBackoff: what an accept loop does after a failed accept (out of descriptors, say):
// wait 10 ms, doubling to 1 s while failures go on, and report at most one failure a second
// with the number of those left unreported, so a failing listener neither spins nor floods.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace goutils::dnet {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMax{1000};

  struct Step {
    // The wait before the next accept.
    std::chrono::milliseconds wait;
    // Whether this failure is to be reported, and how many were not since the last report.
    bool report = false;
    std::int64_t suppressed = 0;
  };

  // A failed accept at `now`.
  Step Failed(Clock::time_point now) {
    Step s;
    s.wait = next_;
    next_ = std::min(next_ * 2, kMax);
    if (reported_ && now - last_report_ < kMax) {
      ++suppressed_;
      return s;
    }
    s.report = true;
    s.suppressed = suppressed_;
    suppressed_ = 0;
    reported_ = true;
    last_report_ = now;
    return s;
  }
  // An accept succeeded: the next failure waits the shortest time again.
  void Succeeded() { next_ = kFirst; }

  // The text of a reported failure: "<error> (<n> more not reported)" when n > 0.
  static std::string ReportText(const std::string& error, std::int64_t suppressed) {
    if (suppressed == 0) return error;
    return error + " (" + std::to_string(suppressed) + " more not reported)";
  }

 private:
  std::chrono::milliseconds next_ = kFirst;
  bool reported_ = false;
  Clock::time_point last_report_;
  std::int64_t suppressed_ = 0;
};

}  // namespace goutils::dnet
