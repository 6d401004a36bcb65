// Ticker: ticks every period on an injectable clock. Like a timer channel with room for one
// tick, ticks that pass while nobody waits collapse into one; the grid stays fixed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"

namespace ostrel {

class Ticker {
 public:
  // The first tick comes one period from now; a period below 1 ns panics.
  explicit Ticker(Duration period, Clock& clock = SystemClock());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick (at once when one is pending); false once stopped.
  bool Wait();
  // Takes a pending tick without waiting.
  bool TryTick();
  // When the next tick is due; a tick is pending when this is not after the clock's now.
  MonoTime NextTick() const;
  // A new period, counted from now; restarts a stopped ticker.
  void Reset(Duration period);
  // Ends the ticks and wakes a waiter.
  void Stop();

 private:
  bool TakeLocked() PEX_REQUIRES(mu_);

  Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  Duration period_ PEX_GUARDED_BY(mu_);
  MonoTime next_ PEX_GUARDED_BY(mu_);
  bool stopped_ PEX_GUARDED_BY(mu_) = false;
  std::uint64_t resets_ PEX_GUARDED_BY(mu_) = 0;  // wakes a waiter whose deadline a Reset moved
};

}  // namespace ostrel
