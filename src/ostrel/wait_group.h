// WaitGroup: waits for a counted set of jobs to end. Add before starting one, Done at its
// end, Wait for all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ostrel/mutex.h"

namespace ostrel {

class WaitGroup {
 public:
  // A counter below zero is a bug in the caller and panics.
  void Add(std::int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero (true) or `limit` has passed (false).
  bool WaitFor(std::chrono::steady_clock::duration limit);
  std::int64_t Count() const;

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ PEX_GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel
