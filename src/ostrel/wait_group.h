// WaitGroup: waits for a counted set of jobs to end (Add before starting one, Done at its end).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel {

class WaitGroup {
 public:
  // A counter below zero is a bug in the caller and panics.
  void Add(std::int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  std::int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace ostrel
